// Components: behaviour attached to a scene object.
//
// Hooks (all on the main thread):
//  - Awake(): right after the component is added to an object (or when its
//    object is first activated), before AddComponent / Instantiate returns.
//  - Start(): in the "first-frame hooks" step of the next Tick.
//  - Update(): every frame after Start, while the object is active in the hierarchy.
//  - OnDestroy(): when the component is destroyed (end of the frame it was marked).
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/FieldValue.h"
#include "platform/engine/FrameTask.h"

namespace plat::engine {

class GameObject;
class Engine;

class Component {
  public:
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    GameObject* gameObject() const { return owner_; }
    Engine& engine() const;
    // The registered type name ("GameEntry", a script type name, ...).
    const std::string& TypeName() const { return typeName_; }

    virtual void Awake() {}
    virtual void Start() {}
    virtual void Update() {}
    virtual void OnDestroy() {}

    // Fields from an object template or scene, applied right after construction
    // and before Awake, so Awake sees them. Unknown names are ignored.
    // `root` is the root object of the template or scene being built; ObjectPath
    // values are resolved below it with root->FindChild ("" is the root itself).
    virtual void ApplyFields(const FieldMap& fields, GameObject* root) {}

    // Starts a frame task hosted by this component (it ends when this component does).
    void StartCoroutine(FrameTask task);
    void StopAllCoroutines();

    // Invokes the method registered under `method` after `seconds` of game time.
    void Invoke(std::string method, float seconds);
    void CancelInvoke();

    // Calls a method by name, with an optional text argument (native messages,
    // delayed invocation). Returns false when this component has no such method.
    virtual bool CallMethod(std::string_view method, const std::optional<std::string>& arg);
    bool HasMethod(std::string_view method) const;

    bool destroyed() const { return destroyed_; }

    // Expires when this component is freed (see ComponentRef).
    std::weak_ptr<const void> LifeToken() const { return life_; }

  protected:
    Component();
    // Registers methods that can be invoked by name.
    void ExposeMethod(std::string name, std::function<void()> fn);
    void ExposeMessage(std::string name, std::function<void(const std::string&)> fn);
    virtual bool HasScriptMethod(std::string_view) const { return false; }

  private:
    friend class GameObject;
    friend class Engine;
    GameObject* owner_ = nullptr;
    std::string typeName_;
    bool awoken_ = false;
    bool started_ = false;
    bool destroyed_ = false;
    bool destroyNotified_ = false;  // OnDestroy ran (or is not due)
    std::map<std::string, std::function<void(const std::optional<std::string>&)>, std::less<>>
        methods_;
    std::shared_ptr<const void> life_ = std::make_shared<char>();
};

// A reference to a component that may be destroyed while it is held: scripts
// can destroy a single component, and a scene change destroys its objects.
// Get() is nullptr once the component is freed or marked for destruction, so
// a holder checks it where it uses it instead of keeping a plain pointer.
template <typename T>
class ComponentRef {
  public:
    ComponentRef() = default;
    ComponentRef(T* component)  // NOLINT: implicit, as a plain pointer assignment
        : ptr_(component), life_(component ? component->LifeToken() : std::weak_ptr<const void>()) {}

    T* Get() const { return ptr_ && !life_.expired() && !ptr_->destroyed() ? ptr_ : nullptr; }
    explicit operator bool() const { return Get() != nullptr; }
    // Set to a component at some time (alive or not); false for an empty reference.
    bool WasSet() const { return ptr_ != nullptr; }

  private:
    T* ptr_ = nullptr;
    std::weak_ptr<const void> life_;
};

}  // namespace plat::engine
