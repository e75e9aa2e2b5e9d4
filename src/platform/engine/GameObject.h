// Scene objects: a name, an active flag, a parent, children and components.
// Objects are owned by the engine (roots) or by their parent (children) through
// shared pointers; hold a Weak() reference where an object may be destroyed
// while you keep it. Destroy() marks; the object goes at the end of the frame.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/engine/Component.h"

namespace plat::engine {

class Engine;

class GameObject : public std::enable_shared_from_this<GameObject> {
  public:
    ~GameObject();
    GameObject(const GameObject&) = delete;
    GameObject& operator=(const GameObject&) = delete;

    const std::string& name() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }

    bool activeSelf() const { return active_; }
    bool activeInHierarchy() const;
    void SetActive(bool active);

    GameObject* parent() const { return parent_; }
    const std::vector<std::shared_ptr<GameObject>>& children() const { return children_; }
    // Moves this object under `parent` (nullptr: the scene root).
    void SetParent(GameObject* parent);
    // Direct child by name, or a "A/B/C" path below this object.
    GameObject* FindChild(std::string_view path) const;
    // Path from the root object ("Root/Child").
    std::string Path() const;

    // Adds a component of type T constructed with `args`; Awake runs before return.
    template <typename T, typename... Args>
    T* AddComponent(Args&&... args) {
        static_assert(std::is_base_of_v<Component, T>);
        auto c = std::make_unique<T>(std::forward<Args>(args)...);
        T* raw = c.get();
        Attach(std::move(c), DefaultTypeName<T>(), {});
        return raw;
    }
    // Adds a component by registered type name; nullptr (and an error log) when unknown.
    Component* AddComponent(std::string_view typeName, const FieldMap& fields = {});

    template <typename T>
    T* GetComponent() const {
        for (auto& c : components_)
            if (auto* t = dynamic_cast<T*>(c.get()); t && !c->destroyed()) return t;
        return nullptr;
    }
    Component* GetComponent(std::string_view typeName) const;
    const std::vector<std::unique_ptr<Component>>& components() const { return components_; }

    // Marks this object to survive scene loads (roots only, as in most engines).
    void DontDestroyOnLoad();
    bool survivesSceneLoad() const { return dontDestroyOnLoad_; }

    bool destroyed() const { return destroyed_; }
    std::weak_ptr<GameObject> Weak() { return weak_from_this(); }
    Engine& engine() const { return *engine_; }

    // Attaches an already built component (used by the registry and AddComponent).
    Component* Attach(std::unique_ptr<Component> c, std::string typeName, const FieldMap& fields);

  private:
    friend class Engine;
    friend class Component;
    GameObject(Engine& engine, std::string name);
    // Adds without ApplyFields / Awake (template instantiation does those after the whole tree).
    Component* AttachUnawoken(std::unique_ptr<Component> c, std::string typeName);
    // Awake for every not yet awoken component of this subtree that is active in the hierarchy.
    void AwakenTree();
    void MarkDestroyedTree();
    template <typename T>
    static std::string DefaultTypeName();

    Engine* engine_;
    std::string name_;
    bool active_ = true;
    bool destroyed_ = false;
    bool dontDestroyOnLoad_ = false;
    GameObject* parent_ = nullptr;
    std::vector<std::shared_ptr<GameObject>> children_;
    std::vector<std::unique_ptr<Component>> components_;
};

// Type name of a native component: its registered name if registered, else the
// demangled C++ name without namespaces.
std::string TypeNameOf(const std::type_info& type);
template <typename T>
std::string GameObject::DefaultTypeName() {
    return TypeNameOf(typeid(T));
}

}  // namespace plat::engine
