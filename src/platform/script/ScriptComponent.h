// A component whose behaviour is a script type declared by a hot-update module:
//
//   Shell.Component("EntryBehaviour", {
//     speed = 1.5, title = "", button = false,   -- fields, with defaults
//     Awake = function(self) end, Start = ..., Update = ..., OnDestroy = ...,
//     OnLogin = function(self, payload) end,       -- callable by name
//   })
//
// Each instance is a script table: the declared fields copied from their
// defaults, then overwritten by the template's fields of the same name (an
// object reference arrives as a GameObject handle, nil when the path is not
// found); `self.gameObject` and `self.component` are handles to its object and
// to itself. Hooks and named methods (CallMethod: delayed invocation, native
// messages) call the script's function of that name when it has one. A script
// error in any of them is logged at error level with the module name and the
// traceback; the engine goes on.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/Component.h"

struct lua_State;

namespace plat::script {

namespace detail {
class LuaCore;
struct ScriptClass;
}  // namespace detail

class ScriptComponent : public engine::Component {
public:
    ScriptComponent(std::shared_ptr<detail::LuaCore> core,
                    std::shared_ptr<detail::ScriptClass> cls);
    ~ScriptComponent() override;

    void Awake() override;
    void Start() override;
    void Update() override;
    void OnDestroy() override;
    void ApplyFields(const engine::FieldMap& fields, engine::GameObject* root) override;
    bool CallMethod(std::string_view method, const std::optional<std::string>& arg) override;

    const std::string& moduleName() const;
    // A field of the script instance as a template value (bool, integer,
    // number, text; a GameObject as its path); nullopt for anything else.
    std::optional<engine::FieldValue> GetField(std::string_view name) const;

    // Internal: pushes the instance table on `S` (default: the main state).
    void PushInstance(lua_State* S = nullptr) const;
    const detail::LuaCore* core() const { return core_.get(); }

protected:
    bool HasScriptMethod(std::string_view method) const override;

private:
    // Calls the script function `name` if the instance has one; false when it has none.
    bool Dispatch(std::string_view name, const std::optional<std::string>* arg);
    void BindHandles();

    std::shared_ptr<detail::LuaCore> core_;
    std::shared_ptr<detail::ScriptClass> cls_;
    int instanceRef_;
    bool bound_ = false;
};

}  // namespace plat::script
