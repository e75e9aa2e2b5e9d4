/*
 * Ties one engine component to one Lua table, so that engine hooks and named calls run the
 * script's own functions. The constructor has the prelude's instantiate build the table and holds
 * it by reference; the hooks and CallMethod then go through Dispatch, which runs the prelude's
 * invoke under a protected call and logs errors. The handles to the object are set on the first
 * dispatch or field assignment that finds a game object. Methods working on the shared Lua stack
 * restore its height, except PushInstance, which leaves the table for its caller.
 */
#include "platform/script/ScriptComponent.h"

#include <lua.hpp>

#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/script/LuaCore.h"
#include "platform/script/ScriptError.h"

namespace plat::script {

ScriptComponent::ScriptComponent(std::shared_ptr<detail::LuaCore> core,
                                 std::shared_ptr<detail::ScriptClass> cls)
    : core_(std::move(core)), cls_(std::move(cls)), instanceRef_(-2) {
    lua_State* L = core_->L;
    int top = lua_gettop(L);
    int h = core_->PushMessageHandler();
    core_->PushRef(core_->instantiateRef);
    core_->PushRef(cls_->defRef);
    core_->PushRef(cls_->instanceMetaRef);
    std::pair<std::string, std::string> err;
    if (core_->ProtectedCall(h, 2, 1, &err)) {
        instanceRef_ = core_->Ref();
    } else {
        engine::Log::Error(
            ScriptError(cls_->module, err.first, err.second, cls_->name + " instance").what());
        // An empty table stands in after a failure, so the later pushes still find a table; invoke
        // then sees no functions in it and reports each hook as absent.
        lua_newtable(L);
        instanceRef_ = core_->Ref();
    }
    lua_settop(L, top);
}

ScriptComponent::~ScriptComponent() {
    if (core_->OnMainThread()) {
        core_->Unref(instanceRef_);
    } else {
        // The release is queued because the Lua state belongs to the main thread. The task holds
        // the core weakly, so it does not prolong its life, and copies the reference because this
        // object is gone by then.
        std::weak_ptr<detail::LuaCore> w = core_;
        core_->Post([w, ref = instanceRef_] {
            if (auto c = w.lock()) c->Unref(ref);
        });
    }
}

const std::string& ScriptComponent::moduleName() const {
    return cls_->module;
}

void ScriptComponent::PushInstance(lua_State* S) const {
    core_->PushRef(instanceRef_, S);
}

void ScriptComponent::BindHandles() {
    // No game object is attached during construction, so binding waits; returning before bound_ is
    // set lets the next call try again.
    if (bound_ || !gameObject()) return;
    lua_State* L = core_->L;
    PushInstance();
    ScriptStack s(L, 0, 0, cls_->name);
    s.PushGameObject(gameObject());
    lua_setfield(L, -2, "gameObject");
    core_->PushBox(ObjectBox::ForComponent(core_->componentClass, this));
    lua_setfield(L, -2, "component");
    lua_pop(L, 1);
    bound_ = true;
}

// A null `arg` passes nothing, while a pointer to an empty optional passes an explicit nil.
bool ScriptComponent::Dispatch(std::string_view name, const std::optional<std::string>* arg) {
    BindHandles();
    lua_State* L = core_->L;
    int top = lua_gettop(L);
    int h = core_->PushMessageHandler();
    core_->PushRef(core_->invokeRef);
    PushInstance();
    lua_pushlstring(L, name.data(), name.size());
    int nargs = 2;
    if (arg) {
        if (*arg)
            lua_pushlstring(L, (*arg)->data(), (*arg)->size());
        else
            lua_pushnil(L);
        ++nargs;
    }
    std::pair<std::string, std::string> err;
    // Stays true when the call fails: the error is already logged, and CallMethod must not go on
    // to the base class as if the method were missing.
    bool found = true;
    if (core_->ProtectedCall(h, nargs, 1, &err)) {
        found = lua_toboolean(L, -1) != 0;
    } else {
        engine::Log::Error(
            ScriptError(cls_->module, err.first, err.second, cls_->name + "." + std::string(name))
                .what(),
            gameObject());
    }
    lua_settop(L, top);
    return found;
}

void ScriptComponent::Awake() {
    Dispatch("Awake", nullptr);
}
void ScriptComponent::Start() {
    Dispatch("Start", nullptr);
}
void ScriptComponent::Update() {
    Dispatch("Update", nullptr);
}
void ScriptComponent::OnDestroy() {
    Dispatch("OnDestroy", nullptr);
}

void ScriptComponent::ApplyFields(const engine::FieldMap& fields, engine::GameObject* root) {
    BindHandles();
    lua_State* L = core_->L;
    int top = lua_gettop(L);
    PushInstance();
    int self = lua_gettop(L);
    ScriptStack s(L, 0, 0, cls_->name);
    for (const auto& [name, value] : fields) {
        // Only declared fields take template values, so a template cannot
        // overwrite a method or invent state the type does not know.
        lua_pushlstring(L, name.data(), name.size());
        // The raw read skips the metatable, so methods of the type or of ComponentBase read as nil
        // here and are left alone, as is a field whose default is nil.
        int t = lua_rawget(L, self);
        lua_pop(L, 1);
        if (t == LUA_TNIL || t == LUA_TFUNCTION) continue;
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, bool>)
                    s.PushBool(v);
                else if constexpr (std::is_same_v<V, int64_t>)
                    s.PushInteger(v);
                else if constexpr (std::is_same_v<V, double>)
                    s.PushNumber(v);
                else if constexpr (std::is_same_v<V, std::string>)
                    s.PushString(v);
                else
                    s.PushGameObject(!root            ? nullptr
                                     : v.path.empty() ? root
                                                      : root->FindChild(v.path));
            },
            value);
        // Pops the value it stores, so the stack is level again for the next field.
        lua_setfield(L, self, name.c_str());
    }
    lua_settop(L, top);
}

bool ScriptComponent::CallMethod(std::string_view method, const std::optional<std::string>& arg) {
    // The address is passed even for an empty `arg`, so the script function then receives nil as
    // its parameter.
    if (Dispatch(method, &arg)) return true;
    return Component::CallMethod(method, arg);
}

bool ScriptComponent::HasScriptMethod(std::string_view method) const {
    lua_State* L = core_->L;
    int top = lua_gettop(L);
    int h = core_->PushMessageHandler();
    core_->PushRef(core_->hasRef);
    PushInstance();
    lua_pushlstring(L, method.data(), method.size());
    // Looks the name up through the metatable, so inherited functions count; a failed lookup
    // answers false and its error is dropped.
    bool has = core_->ProtectedCall(h, 2, 1, nullptr) && lua_toboolean(L, -1);
    lua_settop(L, top);
    return has;
}

std::optional<engine::FieldValue> ScriptComponent::GetField(std::string_view name) const {
    lua_State* L = core_->L;
    int top = lua_gettop(L);
    PushInstance();
    lua_pushlstring(L, name.data(), name.size());
    lua_rawget(L, -2);
    std::optional<engine::FieldValue> out;
    switch (lua_type(L, -1)) {
        case LUA_TBOOLEAN:
            out = engine::FieldValue(lua_toboolean(L, -1) != 0);
            break;
        case LUA_TNUMBER:
            // Keeps Lua's two number subtypes apart: 3 comes back as int64_t, 3.0 as double.
            if (lua_isinteger(L, -1))
                out = engine::FieldValue(static_cast<int64_t>(lua_tointeger(L, -1)));
            else
                out = engine::FieldValue(static_cast<double>(lua_tonumber(L, -1)));
            break;
        case LUA_TSTRING: {
            size_t len = 0;
            const char* s = lua_tolstring(L, -1, &len);
            out = engine::FieldValue(std::string(s, len));
            break;
        }
        case LUA_TUSERDATA:
            if (ObjectBox* box = detail::BoxAt(L, -1))
                if (auto* go = box->LiveGameObject())
                    out = engine::FieldValue(engine::ObjectPath{go->Path()});
            break;
        default:
            break;
    }
    lua_settop(L, top);
    return out;
}

}  // namespace plat::script
