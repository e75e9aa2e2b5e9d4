/*
 * Carries values between C++ and Lua and lets the engine call script functions. ScriptStack reads
 * and pushes values by stack slot, ObjectBox wraps a C++ object so that its lifetime can be
 * checked at each use, and LuaFunction holds a numbered reference to a script function. A call
 * from the engine builds a CallFrame, pushes the arguments, calls Run, reads the results and lets
 * the destructor restore the stack. They meet in LuaCore, which ScriptStack finds through the
 * lua_State and LuaFunction through a weak pointer, so a kept callback does not keep the runtime
 * alive.
 */
#include "platform/script/ScriptStack.h"

#include <lua.hpp>

#include <algorithm>
#include <stdexcept>

#include "platform/engine/Component.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/script/Convert.h"
#include "platform/script/LuaCore.h"
#include "platform/script/ScriptComponent.h"
#include "platform/script/ScriptError.h"

namespace plat::script {

using detail::LuaCore;

namespace {

// Lua copies the main state's extra space into each new coroutine, so this finds the core from a
// coroutine's state too.
LuaCore* CoreOf(lua_State* L) {
    return *static_cast<LuaCore**>(lua_getextraspace(L));
}

// Yields the name of the chunk that defined the function, without its '=' or '@' mark: "=Game"
// gives "Game". A C function gives an empty name. The '>' option pops the function it inspects,
// hence the pushed copy.
std::string ModuleOfFunction(lua_State* L, int slot) {
    lua_Debug ar;
    lua_pushvalue(L, slot);
    if (!lua_getinfo(L, ">S", &ar) || !ar.source) return {};
    std::string src = ar.source;
    if (src == "=[C]") return {};
    if (!src.empty() && (src[0] == '=' || src[0] == '@')) src.erase(0, 1);
    return src;
}

}  // namespace

// ---- ObjectBox ----

ObjectBox ObjectBox::Raw(const detail::ClassInfo* cls, void* p) {
    ObjectBox b;
    b.cls_ = cls;
    b.kind_ = Kind::Raw;
    b.raw_ = p;
    return b;
}

ObjectBox ObjectBox::Shared(const detail::ClassInfo* cls, std::shared_ptr<void> p) {
    ObjectBox b;
    b.cls_ = cls;
    b.kind_ = Kind::Shared;
    b.raw_ = p.get();
    b.shared_ = std::move(p);
    return b;
}

// The box keeps the pointer together with a way to ask for the present one; Target compares the
// two each time, so the box goes dead as soon as they differ.
ObjectBox ObjectBox::Tracked(const detail::ClassInfo* cls, void* p,
                             std::function<void*()> current) {
    ObjectBox b;
    b.cls_ = cls;
    b.kind_ = Kind::Tracked;
    b.raw_ = p;
    b.current_ = std::move(current);
    return b;
}

// Needs a non-null object and holds it weakly, so a script variable does not prolong the object's
// life.
ObjectBox ObjectBox::ForGameObject(const detail::ClassInfo* cls, engine::GameObject* go) {
    ObjectBox b;
    b.cls_ = cls;
    b.kind_ = Kind::GameObject;
    b.owner_ = go->Weak();
    return b;
}

ObjectBox ObjectBox::ForComponent(const detail::ClassInfo* cls, engine::Component* c) {
    ObjectBox b;
    b.cls_ = cls;
    b.kind_ = Kind::Component;
    b.component_ = c;
    // Without a game object the owner stays empty, and LiveComponent then answers null.
    if (c->gameObject()) b.owner_ = c->gameObject()->Weak();
    return b;
}

// Walks from the box's class up through its bases, so a box of a derived class also passes as its
// base.
bool ObjectBox::Is(const std::type_info& type) const {
    for (const detail::ClassInfo* c = cls_; c; c = c->base)
        if (*c->type == type) return true;
    return false;
}

const char* ObjectBox::ClassName() const {
    return cls_ ? cls_->name.c_str() : "object";
}

// Raw and Shared boxes give their pointer unchecked; the other kinds are checked on every call and
// give null once the object is gone. Callers should ask again at each use instead of keeping the
// result.
void* ObjectBox::Target() const {
    switch (kind_) {
        case Kind::Raw:
        case Kind::Shared:
            return raw_;
        case Kind::Tracked:
            return current_ && current_() == raw_ ? raw_ : nullptr;
        case Kind::GameObject:
            return LiveGameObject();
        case Kind::Component:
            return LiveComponent();
    }
    return nullptr;
}

engine::GameObject* ObjectBox::LiveGameObject() const {
    if (kind_ != Kind::GameObject) return nullptr;
    auto sp = owner_.lock();
    return sp.get();
}

// The stored pointer may be stale, so it is only compared by address and never dereferenced here.
// Finding it in the living owner's list also catches a component that was removed while its game
// object lives on.
engine::Component* ObjectBox::LiveComponent() const {
    if (kind_ != Kind::Component) return nullptr;
    auto owner = owner_.lock();
    if (!owner) return nullptr;
    const auto& list = owner->components();
    bool present = std::any_of(list.begin(), list.end(),
                               [this](const auto& c) { return c.get() == component_; });
    return present ? component_ : nullptr;
}

// ---- LuaFunction ----

LuaFunction::Ref::Ref(std::weak_ptr<LuaCore> c, int r, std::string m)
    : core(std::move(c)), ref(r), module(std::move(m)) {}

// The last copy of a LuaFunction may die on any thread, but the Lua state may only be touched on
// the main one, so elsewhere the release is queued. The job captures the weak pointer and the
// number, not this object, and locks again because the core may be gone by the time it runs.
LuaFunction::Ref::~Ref() {
    auto c = core.lock();
    if (!c) return;
    if (c->OnMainThread()) {
        c->Unref(ref);
    } else {
        c->Post([w = core, r = ref] {
            if (auto cc = w.lock()) cc->Unref(r);
        });
    }
}

std::string LuaFunction::module() const {
    return ref_ ? ref_->module : std::string();
}

// An empty function or one whose core is gone counts as on the main thread: there is nothing to
// queue for, and a CallFrame made from it stays without a state.
bool LuaFunction::OnMainThread() const {
    if (!ref_) return true;
    auto c = ref_->core.lock();
    return !c || c->OnMainThread();
}

// The job is dropped silently when the function is empty or its core no longer exists.
void LuaFunction::Post(std::function<void()> fn) const {
    if (!ref_) return;
    if (auto c = ref_->core.lock()) c->Post(std::move(fn));
}

// ---- CallFrame ----

CallFrame::CallFrame(const LuaFunction& f) {
    if (!f) return;
    core_ = f.ref()->core.lock();
    if (!core_) return;
    if (!core_->OnMainThread()) {
        engine::Log::Error("a script function was called off the main thread; the call is skipped");
        core_.reset();
        return;
    }
    // L_ is set only after all checks passed, so the destructor leaves the stack alone for a frame
    // that never started.
    L_ = core_->L;
    module_ = f.ref()->module;
    base_ = lua_gettop(L_);
    core_->PushMessageHandler();
    core_->PushRef(f.ref()->ref);
    // Layout above the old top: handler, function, arguments. With a top of 4 the handler is in
    // slot 5, the function in 6 and the first argument in 7. A call replaces function and
    // arguments with its results, so these start at 6, where the function was.
    result_ = base_ + 2;
    stack_ = std::make_unique<ScriptStack>(L_, base_ + 3, 0, "callback");
}

// Resetting the top removes the handler and whatever arguments or results remain, whether or not
// Run was called or succeeded.
CallFrame::~CallFrame() {
    if (L_) lua_settop(L_, base_);
}

// Needs a frame that holds a core, with exactly nargs values pushed on top. After success the
// frame's stack view covers the results, so conversion errors number them from 1. A script error
// is logged here and reported only as false.
bool CallFrame::Run(int nargs, int nresults) {
    std::pair<std::string, std::string> err;
    if (core_->ProtectedCall(base_ + 1, nargs, nresults, &err)) {
        stack_ = std::make_unique<ScriptStack>(L_, result_, nresults, "callback result");
        return true;
    }
    engine::Log::Error(ScriptError(module_, err.first, err.second, "callback").what());
    return false;
}

// For a result that ran fine but has the wrong type; a string read as an integer logs "wrong
// result type: bad argument #1 to 'callback result' (integer expected, got string)".
void CallFrame::LogConversionError(const std::exception& e) const {
    engine::Log::Error(
        ScriptError(module_, std::string("wrong result type: ") + e.what(), "", "callback").what());
}

// ---- ScriptStack ----

ScriptStack::ScriptStack(lua_State* L, int first, int count, std::string_view function)
    : L_(L), first_(first), count_(count), function_(function) {}

ScriptType ScriptStack::Type(int slot) const {
    switch (lua_type(L_, slot)) {
        case LUA_TNONE:
            return ScriptType::None;
        case LUA_TNIL:
            return ScriptType::Nil;
        case LUA_TBOOLEAN:
            return ScriptType::Boolean;
        case LUA_TNUMBER:
            return ScriptType::Number;
        case LUA_TSTRING:
            return ScriptType::String;
        case LUA_TTABLE:
            return ScriptType::Table;
        case LUA_TFUNCTION:
            return ScriptType::Function;
        case LUA_TUSERDATA:
            // Userdata that is not one of our boxes is reported as Other, so callers can rely on
            // ToObject being non-null for Object.
            return detail::BoxAt(L_, slot) ? ScriptType::Object : ScriptType::Other;
        default:
            return ScriptType::Other;
    }
}

std::string ScriptStack::TypeName(int slot) const {
    if (lua_type(L_, slot) == LUA_TNONE) return "no value";
    if (const ObjectBox* box = detail::BoxAt(L_, slot)) return box->ClassName();
    return lua_typename(L_, lua_type(L_, slot));
}

bool ScriptStack::IsNil(int slot) const {
    return lua_isnoneornil(L_, slot);
}

// Turns the stack slot into the argument number the script author sees: with first_ at 3, slot 4
// is argument #2. The error is returned, not thrown, so the throw stays visible at the caller.
std::runtime_error ScriptStack::ArgError(int slot, std::string_view expected) const {
    return std::runtime_error("bad argument #" + std::to_string(slot - first_ + 1) + " to '" +
                              function_ + "' (" + std::string(expected) + " expected, got " +
                              TypeName(slot) + ")");
}

// Missing and nil count as false, but Lua's truthiness is not applied: a 0 or a string is an error
// instead of true.
bool ScriptStack::ToBool(int slot) const {
    if (lua_isnoneornil(L_, slot)) return false;
    if (lua_type(L_, slot) != LUA_TBOOLEAN) throw ArgError(slot, "boolean");
    return lua_toboolean(L_, slot) != 0;
}

int64_t ScriptStack::ToInteger(int slot) const {
    // The type test comes first because Lua would otherwise convert a numeric string such as "12".
    // Of the numbers, 3.0 passes as 3, while 3.5 has no integer form and fails below.
    if (lua_type(L_, slot) != LUA_TNUMBER) throw ArgError(slot, "integer");
    int isnum = 0;
    lua_Integer v = lua_tointegerx(L_, slot, &isnum);
    if (!isnum) throw ArgError(slot, "integer");
    return static_cast<int64_t>(v);
}

double ScriptStack::ToNumber(int slot) const {
    if (lua_type(L_, slot) != LUA_TNUMBER) throw ArgError(slot, "number");
    return static_cast<double>(lua_tonumber(L_, slot));
}

std::string ScriptStack::ToString(int slot) const {
    int t = lua_type(L_, slot);
    if (t != LUA_TSTRING && t != LUA_TNUMBER) throw ArgError(slot, "string");
    // Converting a copy keeps a number argument a number.
    lua_pushvalue(L_, slot);
    size_t len = 0;
    const char* s = lua_tolstring(L_, -1, &len);
    // Copied by length, which keeps embedded zero bytes, and before the pop, since Lua may free
    // the string once it has left the stack.
    std::string out(s, len);
    lua_pop(L_, 1);
    return out;
}

// Unlike ToString this rejects numbers, whose text form would be mistaken for binary data.
std::vector<uint8_t> ScriptStack::ToBytes(int slot) const {
    if (lua_type(L_, slot) != LUA_TSTRING) throw ArgError(slot, "string of bytes");
    size_t len = 0;
    const char* s = lua_tolstring(L_, slot, &len);
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(s),
                                reinterpret_cast<const uint8_t*>(s) + len);
}

// Nil or a missing argument gives an empty LuaFunction, which makes callbacks optional. The module
// recorded for error logs is the one that defined the function, not the one passing it.
LuaFunction ScriptStack::ToFunction(int slot) const {
    if (lua_isnoneornil(L_, slot)) return {};
    if (lua_type(L_, slot) != LUA_TFUNCTION) throw ArgError(slot, "function");
    LuaCore* core = CoreOf(L_);
    std::string module = ModuleOfFunction(L_, slot);
    lua_pushvalue(L_, slot);
    int ref = core->Ref(L_);
    return LuaFunction(
        std::make_shared<LuaFunction::Ref>(core->weak_from_this(), ref, std::move(module)));
}

const ObjectBox* ScriptStack::ToObject(int slot) const {
    return detail::BoxAt(L_, slot);
}

// Accepts a boxed component or a table that holds such a box in its "component" field. The raw
// read keeps metamethods from running script code. Anything else, and a destroyed component, gives
// null.
engine::Component* ScriptStack::ToComponent(int slot) const {
    if (lua_type(L_, slot) == LUA_TTABLE) {
        lua_pushliteral(L_, "component");
        lua_rawget(L_, slot);
        ObjectBox* box = detail::BoxAt(L_, -1);
        engine::Component* c = box ? box->LiveComponent() : nullptr;
        lua_pop(L_, 1);
        return c;
    }
    if (const ObjectBox* box = detail::BoxAt(L_, slot)) return box->LiveComponent();
    return nullptr;
}

int64_t ScriptStack::Length(int slot) const {
    return static_cast<int64_t>(lua_rawlen(L_, slot));
}

void ScriptStack::ForEachItem(int table, const std::function<void(int)>& item) const {
    // A relative index such as -1 would point at the item just pushed, so it is made absolute
    // first. The length is read once: items appended by the callback are not visited.
    table = lua_absindex(L_, table);
    auto n = static_cast<lua_Integer>(lua_rawlen(L_, table));
    for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L_, table, i);
        int slot = lua_gettop(L_);
        item(slot);
        // Drops the item and anything the callback left behind, so the stack does not grow with
        // the table.
        lua_settop(L_, slot - 1);
    }
}

void ScriptStack::ForEachField(int table,
                               const std::function<void(const std::string&, int)>& pair) const {
    table = lua_absindex(L_, table);
    lua_pushnil(L_);
    while (lua_next(L_, table)) {
        int value = lua_gettop(L_);
        // Keys that are not strings are skipped without conversion, because lua_tolstring would
        // turn a number key into a string in place and confuse lua_next. The callback must not add
        // fields to the table during the walk.
        if (lua_type(L_, -2) == LUA_TSTRING) {
            size_t len = 0;
            const char* k = lua_tolstring(L_, -2, &len);
            pair(std::string(k, len), value);
        }
        // Removes the value but leaves the key, which lua_next needs to find the next pair: with
        // the key in slot 4 and the value in 5, the top goes back to 4.
        lua_settop(L_, value - 1);
    }
}

int ScriptStack::Top() const {
    return lua_gettop(L_);
}
void ScriptStack::SetTop(int top) {
    lua_settop(L_, top);
}
void ScriptStack::PushNil() {
    lua_pushnil(L_);
}
void ScriptStack::PushBool(bool v) {
    lua_pushboolean(L_, v ? 1 : 0);
}
void ScriptStack::PushInteger(int64_t v) {
    lua_pushinteger(L_, static_cast<lua_Integer>(v));
}
void ScriptStack::PushNumber(double v) {
    lua_pushnumber(L_, static_cast<lua_Number>(v));
}
void ScriptStack::PushString(std::string_view v) {
    lua_pushlstring(L_, v.data(), v.size());
}

int ScriptStack::NewTable(int arraySize, int fieldCount) {
    lua_createtable(L_, arraySize, fieldCount);
    return lua_gettop(L_);
}

void ScriptStack::SetItem(int table, int64_t index) {
    lua_rawseti(L_, lua_absindex(L_, table), static_cast<lua_Integer>(index));
}

// Expects the value on top and pops it. The key is pushed last but must lie below the value for
// lua_rawset, hence the insert; the table index is fixed before that push shifts relative
// positions.
void ScriptStack::SetField(int table, std::string_view key) {
    table = lua_absindex(L_, table);
    lua_pushlstring(L_, key.data(), key.size());
    lua_insert(L_, -2);
    lua_rawset(L_, table);
}

void ScriptStack::PushFunction(const LuaFunction& f) {
    LuaCore* core = CoreOf(L_);
    auto owner = f ? f.ref()->core.lock() : nullptr;
    // A reference number has meaning only in the core that issued it, so a function from another
    // runtime becomes nil, as does an empty one or one whose core is gone.
    if (!owner || owner.get() != core) return PushNil();
    core->PushRef(f.ref()->ref, L_);
}

void ScriptStack::PushNative(NativeFunction fn, std::string name) {
    detail::NativeEntry* e = CoreOf(L_)->PushNativeClosure(std::move(name), L_);
    e->overloads.push_back({-1, std::move(fn)});
}

// The box does not own p, and Target returns it unchecked, so the object must outlive every script
// use of it.
void ScriptStack::PushRaw(const std::type_info& type, void* p) {
    LuaCore* core = CoreOf(L_);
    const detail::ClassInfo* cls = core->FindClass(type);
    if (!cls)
        throw std::logic_error("type " + std::string(type.name()) + " is not bound to scripts");
    core->PushBox(ObjectBox::Raw(cls, p), L_);
}

// The box holds a share of the object, so it stays alive at least as long as the box does.
void ScriptStack::PushShared(const std::type_info& type, std::shared_ptr<void> p) {
    LuaCore* core = CoreOf(L_);
    const detail::ClassInfo* cls = core->FindClass(type);
    if (!cls)
        throw std::logic_error("type " + std::string(type.name()) + " is not bound to scripts");
    core->PushBox(ObjectBox::Shared(cls, std::move(p)), L_);
}

void ScriptStack::PushTracked(const std::type_info& type, void* p, std::function<void*()> current) {
    LuaCore* core = CoreOf(L_);
    const detail::ClassInfo* cls = core->FindClass(type);
    if (!cls)
        throw std::logic_error("type " + std::string(type.name()) + " is not bound to scripts");
    core->PushBox(ObjectBox::Tracked(cls, p, std::move(current)), L_);
}

void ScriptStack::PushGameObject(engine::GameObject* go) {
    if (!go) return PushNil();
    LuaCore* core = CoreOf(L_);
    core->PushBox(ObjectBox::ForGameObject(core->gameObjectClass, go), L_);
}

void ScriptStack::PushComponent(engine::Component* c) {
    if (!c) return PushNil();
    LuaCore* core = CoreOf(L_);
    // A script component of this core is handed over through its own instance. One that belongs to
    // another core falls through to a plain box, since its instance lives in a different Lua
    // state.
    if (auto* sc = dynamic_cast<ScriptComponent*>(c); sc && sc->core() == core) {
        sc->PushInstance(L_);
        return;
    }
    core->PushBox(ObjectBox::ForComponent(core->ClassFor(c), c), L_);
}

// ---- helpers of the conversion templates ----

namespace detail {

std::string BoundClassName(const ScriptStack& s, const std::type_info& type) {
    if (const ClassInfo* cls = CoreOf(s.state())->FindClass(type)) return cls->name;
    return engine::TypeNameOf(type);
}

// Wraps the target in a temporary box so the ordinary property setters can work on it, with that
// box as self and the field's value as argument. For each string key the most derived class with a
// setter wins; an unknown key throws, so a misspelt field is reported, not ignored.
void FillFromTable(ScriptStack& s, int slot, const std::type_info& type, void* target) {
    LuaCore* core = CoreOf(s.state());
    const ClassInfo* cls = core->FindClass(type);
    if (!cls)
        throw std::logic_error("type " + std::string(type.name()) + " is not bound to scripts");
    int top = s.Top();
    core->PushBox(ObjectBox::Raw(cls, target), s.state());
    int self = s.Top();
    s.ForEachField(slot, [&](const std::string& key, int value) {
        for (const ClassInfo* c = cls; c; c = c->base) {
            auto it = c->setters.find(key);
            if (it != c->setters.end()) {
                it->second(s, self, value);
                return;
            }
        }
        throw std::runtime_error(cls->name + " has no settable field '" + key + "'");
    });
    s.SetTop(top);
}

// Numbers the argument as ArgError does. Naming the class is possible after destruction because
// the name comes from the class info, not from the object.
void ThrowDestroyed(const ScriptStack& s, int slot, const ObjectBox& box) {
    throw std::runtime_error("bad argument #" + std::to_string(slot - s.Arg(1) + 1) + " to '" +
                             std::string(s.function()) + "' (the " + box.ClassName() +
                             " has been destroyed)");
}

}  // namespace detail

}  // namespace plat::script
