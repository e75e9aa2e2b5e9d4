/*
 * Keeps the tree of scene objects together and decides when a component wakes. Each move in
 * SetParent hands the object's owning pointer from one list to another, either a parent's children
 * or the engine's roots. A component gets Awake once, the first time its object is active together
 * with all its ancestors: Attach does this for a new component, and AwakenTree catches up after
 * SetActive or SetParent. Destruction shows here only as flags that lookups and the waking code
 * skip. Exceptions from creating a component, applying its fields or waking it are logged and go
 * no further.
 */
#include "platform/engine/GameObject.h"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"

namespace plat::engine {

GameObject::GameObject(Engine& engine, std::string name)
    : engine_(&engine), name_(std::move(name)) {}

GameObject::~GameObject() {
    // Components go before the children, as they may still look at them.
    components_.clear();
    children_.clear();
}

bool GameObject::activeInHierarchy() const {
    for (const GameObject* o = this; o; o = o->parent_)
        if (!o->active_) return false;
    return true;
}

// Switching off only flips the flag; switching on also wakes components that were added while the
// object was inactive. The flag must be set first, because AwakenTree tests it through
// activeInHierarchy().
void GameObject::SetActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    if (active) AwakenTree();
}

void GameObject::SetParent(GameObject* parent) {
    if (parent == parent_) return;
    // The walk starts at the new parent itself, so it also catches an object being put below
    // itself. It runs before anything is detached, so the throw leaves the tree as it was.
    for (GameObject* p = parent; p; p = p->parent_)
        if (p == this)
            throw std::invalid_argument("SetParent: '" + name_ + "' cannot go below itself");
    std::shared_ptr<GameObject> self;
    if (parent_) {
        auto& siblings = parent_->children_;
        for (auto it = siblings.begin(); it != siblings.end(); ++it) {
            if (it->get() == this) {
                // The owning pointer is moved out before the erase; otherwise erasing the entry
                // could free this object in the middle of the call.
                self = std::move(*it);
                siblings.erase(it);
                break;
            }
        }
    } else {
        self = engine_->TakeRoot(this);
    }
    if (!self) self = shared_from_this();
    parent_ = parent;
    if (parent) {
        parent->children_.push_back(std::move(self));
    } else {
        engine_->AddRoot(std::move(self));
    }
    // An object placed below a destroyed parent is marked destroyed too. The reverse does not
    // hold: moving a destroyed object below a live parent leaves it destroyed.
    if (parent && parent->destroyed_ && !destroyed_) MarkDestroyedTree();
    AwakenTree();
}

// Consumes one segment per round: "A/B" finds child A, then looks for B below it. An empty path
// returns this object, and among live siblings of the same name the first one wins.
GameObject* GameObject::FindChild(std::string_view path) const {
    const GameObject* current = this;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        const GameObject* next = nullptr;
        for (const auto& child : current->children_) {
            if (!child->destroyed_ && child->name_ == segment) {
                next = child.get();
                break;
            }
        }
        if (!next) return nullptr;
        current = next;
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return const_cast<GameObject*>(current);
}

std::string GameObject::Path() const {
    std::string path = name_;
    for (const GameObject* p = parent_; p; p = p->parent_) path = p->name_ + "/" + path;
    return path;
}

Component* GameObject::AddComponent(std::string_view typeName, const FieldMap& fields) {
    std::unique_ptr<Component> c;
    try {
        c = ComponentRegistry::Create(typeName);
    } catch (...) {
        Log::Error("Creating component '" + std::string(typeName) + "' on '" + Path() +
                       "' failed: " + DescribeCurrentException(),
                   this);
        return nullptr;
    }
    if (!c) {
        Log::Error(
            "Unknown component type '" + std::string(typeName) + "' on object '" + Path() + "'",
            this);
        return nullptr;
    }
    return Attach(std::move(c), std::string(typeName), fields);
}

// Compares the exact type name, so unlike the template version it does not find a component
// through its base class.
Component* GameObject::GetComponent(std::string_view typeName) const {
    for (const auto& c : components_)
        if (!c->destroyed() && c->TypeName() == typeName) return c.get();
    return nullptr;
}

void GameObject::DontDestroyOnLoad() {
    if (parent_)
        Log::Warning("DontDestroyOnLoad only works for root objects: '" + Path() + "'", this);
    dontDestroyOnLoad_ = true;
}

Component* GameObject::AttachUnawoken(std::unique_ptr<Component> c, std::string typeName) {
    if (!c) return nullptr;
    Component* raw = c.get();
    raw->owner_ = this;
    raw->typeName_ = std::move(typeName);
    components_.push_back(std::move(c));
    // A component added to a destroyed object is still owned by it, so the returned pointer is
    // valid, but the engine is never told of it.
    if (destroyed_) {
        // Goes with its object at the end of the frame; it never ran, so no OnDestroy.
        raw->destroyed_ = true;
        raw->destroyNotified_ = true;
    } else {
        engine_->RegisterNewComponent(raw);
    }
    return raw;
}

Component* GameObject::Attach(std::unique_ptr<Component> c, std::string typeName,
                              const FieldMap& fields) {
    Component* raw = AttachUnawoken(std::move(c), std::move(typeName));
    // On a destroyed object the component comes back without fields or Awake.
    if (!raw || raw->destroyed_) return raw;
    if (!fields.empty()) {
        try {
            raw->ApplyFields(fields, this);
        } catch (...) {
            Log::Error("Exception in ApplyFields of " + raw->TypeName() + " on '" + Path() +
                           "': " + DescribeCurrentException(),
                       this);
        }
    }
    // On an inactive object Awake is left to a later AwakenTree. A throwing ApplyFields does not
    // prevent Awake. The awoken_ test covers a component that was already woken while its fields
    // were being applied.
    if (activeInHierarchy() && !raw->awoken_) {
        raw->awoken_ = true;
        try {
            raw->Awake();
        } catch (...) {
            Log::Error("Exception in Awake of " + raw->TypeName() + " on '" + Path() +
                           "': " + DescribeCurrentException(),
                       this);
        }
    }
    return raw;
}

void GameObject::AwakenTree() {
    if (destroyed_ || !activeInHierarchy()) return;
    // Holds a reference to this object so that code run by Awake cannot free it during the loops.
    auto keep = shared_from_this();
    // Index loops: Awake may add components and children.
    for (size_t i = 0; i < components_.size(); ++i) {
        Component* c = components_[i].get();
        if (c->awoken_ || c->destroyed_) continue;
        // Set before the call, so an Awake that leads back into AwakenTree does not run twice, and
        // one that throws is not tried again.
        c->awoken_ = true;
        try {
            c->Awake();
        } catch (...) {
            Log::Error("Exception in Awake of " + c->TypeName() + " on '" + Path() +
                           "': " + DescribeCurrentException(),
                       this);
        }
        if (!activeInHierarchy()) return;  // Awake switched the object off
    }
    for (size_t i = 0; i < children_.size(); ++i) {
        // A copy of the pointer, not a reference: Awake may grow children_ and move its elements.
        auto child = children_[i];
        if (child->active_) child->AwakenTree();
    }
}

// Sets flags on the whole subtree and frees nothing, so raw pointers to these objects and
// components stay usable for now.
void GameObject::MarkDestroyedTree() {
    destroyed_ = true;
    for (auto& c : components_) c->destroyed_ = true;
    for (auto& child : children_) child->MarkDestroyedTree();
}

std::string TypeNameOf(const std::type_info& type) {
    std::string registered = ComponentRegistry::NameOf(type);
    if (!registered.empty()) return registered;
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string full = (status == 0 && demangled) ? demangled : type.name();
    std::free(demangled);
    // Drop the namespaces of the outermost name, not those inside template arguments.
    int depth = 0;
    // cut ends up just after the last "::" found outside brackets: "a::Box<b::C>" gives cut = 3
    // and so "Box<b::C>".
    size_t cut = 0;
    for (size_t i = 0; i < full.size(); ++i) {
        char ch = full[i];
        if (ch == '<' || ch == '(') ++depth;
        if (ch == '>' || ch == ')') --depth;
        if (depth == 0 && ch == ':' && i + 1 < full.size() && full[i + 1] == ':') {
            cut = i + 2;
            ++i;
        }
    }
    return full.substr(cut);
}

}  // namespace plat::engine
