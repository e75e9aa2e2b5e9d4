/*
 * Publishes native functions, properties and class members to Lua under dotted paths below one
 * root table. A path is split, PushNamespace finds or creates the tables that lead to it, and the
 * last part names the entry. Functions and methods become closures with overloads by arity, while
 * static properties stay in C++ and are reached through a metatable on their namespace. A class
 * must be declared before its methods and properties are added. Binding mistakes throw C++
 * exceptions; failures during script access become Lua errors, raised once the C++ objects
 * involved are gone.
 */
#include "platform/script/Binder.h"

#include <lua.hpp>

#include <stdexcept>

#include "platform/script/LuaCore.h"

namespace plat::script {

using detail::LuaCore;
using detail::NamespaceProps;

namespace {

// "a.b" gives {"a", "b"}. An empty part, as in "", "a..b" or "a.", throws, so the result has at
// least one part and callers may use back() and size() - 1 freely.
std::vector<std::string> Split(std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        parts.emplace_back(path.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (parts.back().empty())
            throw std::invalid_argument("bad binding path '" + std::string(path) + "'");
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Joins the first count parts: {"a", "b", "c"} with 2 gives "a.b". A count of 0 gives "", the path
// used for the root table; count must not exceed parts.size().
std::string Join(const std::vector<std::string>& parts, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        if (i) s += '.';
        s += parts[i];
    }
    return s;
}

// Like luaL_where(L, 1), but past the prelude's views of the Shell tables,
// so an error points at the script line that used the property.
void PushScriptWhere(lua_State* L) {
    lua_Debug ar;
    // Level 0 is the running C function itself, so the search starts with its caller.
    for (int level = 1; lua_getstack(L, level, &ar); ++level) {
        lua_getinfo(L, "Sl", &ar);
        if (ar.source && std::string_view(ar.source) == "=shell prelude") continue;
        if (ar.currentline > 0) {
            lua_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
            return;
        }
        break;
    }
    // An empty string still goes on the stack, because callers join exactly two values with
    // lua_concat.
    lua_pushliteral(L, "");
}

// Returns 1 with the value on the stack, or -1 with the error message on top. The caller raises
// the error, since lua_error may jump straight out and skip the destructors of the ScriptStack and
// the exception. As the function is noexcept, an exception not derived from std::exception ends
// the program.
int RunStaticGetter(lua_State* L, const detail::StaticGetterFn& get, const char* name) noexcept {
    try {
        ScriptStack s(L, 1, 0, name);
        get(s);
        return 1;
    } catch (const std::exception& ex) {
        PushScriptWhere(L);
        lua_pushstring(L, ex.what());
        lua_concat(L, 2);
    }
    return -1;
}

int RunStaticSetter(lua_State* L, const detail::StaticSetterFn& set, const char* name) noexcept {
    try {
        // Lua calls __newindex with table, key and value, so the value to assign is in slot 3.
        // Errors are reported as in RunStaticGetter.
        ScriptStack s(L, 1, 3, name);
        set(s, 3);
        return 0;
    } catch (const std::exception& ex) {
        PushScriptWhere(L);
        lua_pushstring(L, ex.what());
        lua_concat(L, 2);
    }
    return -1;
}

// Lua calls __index only when the table has no raw entry for the key, so functions and nested
// namespaces never pass through here. An unknown key reads as nil.
int NamespaceIndex(lua_State* L) {
    auto* props = static_cast<NamespaceProps*>(lua_touserdata(L, lua_upvalueindex(1)));
    // Testing the type first keeps lua_tostring from converting a number key in place.
    if (lua_type(L, 2) == LUA_TSTRING) {
        const char* key = lua_tostring(L, 2);
        auto it = props->props.find(std::string_view(key));
        if (it != props->props.end()) {
            int n = RunStaticGetter(L, it->second.first, key);
            if (n < 0) return lua_error(L);
            return 1;
        }
    }
    lua_pushnil(L);
    return 1;
}

int NamespaceNewIndex(lua_State* L) {
    auto* props = static_cast<NamespaceProps*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (lua_type(L, 2) == LUA_TSTRING) {
        const char* key = lua_tostring(L, 2);
        auto it = props->props.find(std::string_view(key));
        if (it != props->props.end()) {
            // An empty setter marks a read-only property.
            if (!it->second.second) {
                PushScriptWhere(L);
                // The middle %s is the dot between path and key: path "a" and key "b" give
                // "Shell.a.b", while the root's empty path gives "Shell.b".
                lua_pushfstring(L, "Shell.%s%s%s is read-only", props->path.c_str(),
                                props->path.empty() ? "" : ".", key);
                lua_concat(L, 2);
                return lua_error(L);
            }
            int n = RunStaticSetter(L, it->second.second, key);
            if (n < 0) return lua_error(L);
            return 0;
        }
    }
    // The app binds through raw access; only script code gets here.
    PushScriptWhere(L);
    lua_pushfstring(L, "'%s' is not bound by the app; Shell.%s cannot be extended",
                    luaL_tolstring(L, 2, nullptr), props->path.c_str());
    // luaL_tolstring left its own copy of the key below the message. It has to go, so that the two
    // values joined next are the position and the message.
    lua_remove(L, -2);
    lua_concat(L, 2);
    return lua_error(L);
}

// Leaves the table at `parts[0..count)` below the root on the stack, creating it.
void PushNamespace(LuaCore& core, const std::vector<std::string>& parts, size_t count) {
    // Raw access throughout, because a normal write would run __newindex, which refuses new names.
    // Each turn swaps the parent on top for its child, so one table is left at the end; with count
    // 0 it is the root.
    lua_State* L = core.L;
    core.PushRef(core.rootRef);
    for (size_t i = 0; i < count; ++i) {
        lua_pushlstring(L, parts[i].data(), parts[i].size());
        int t = lua_rawget(L, -2);
        if (t == LUA_TNIL) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushlstring(L, parts[i].data(), parts[i].size());
            lua_pushvalue(L, -2);
            lua_rawset(L, -4);
        } else if (t != LUA_TTABLE) {
            // Drops the value and its parent, which puts the stack back to its height on entry
            // before the throw. For "a.b.c" with a function at "a.b", the message names "a.b".
            lua_pop(L, 2);
            // Built by appends: gcc 12 takes "'" + temporary for an overlapping copy.
            std::string message(1, '\'');
            message += Join(parts, i + 1);
            message += "' is already bound as a value";
            throw std::logic_error(message);
        }
        lua_remove(L, -2);
    }
}

// Matches the exact path. nullptr means that no static property has been added in that namespace
// yet.
NamespaceProps* FindProps(LuaCore& core, const std::string& path) {
    for (auto& p : core.namespaces)
        if (p->path == path) return p.get();
    return nullptr;
}

// tableSlot must be an absolute index, since the pushes below would shift a relative one. Entries
// are found by full name: binding "a.f" with arity 1 and then 2 gives one closure with two
// overloads, and binding arity 1 again replaces that function.
void AddNative(LuaCore& core, const std::string& key, const std::string& name, int tableSlot,
               int arity, NativeFunction fn) {
    lua_State* L = core.L;
    auto it = core.natives.find(name);
    if (it != core.natives.end()) {
        auto& ov = it->second->overloads;
        for (auto& o : ov)
            if (o.first == arity) {
                o.second = std::move(fn);
                return;
            }
        ov.emplace_back(arity, std::move(fn));
        return;
    }
    lua_pushlstring(L, key.data(), key.size());
    // A raw value under this key that is not a known native, such as a nested namespace, must not
    // be overwritten.
    if (lua_rawget(L, tableSlot) != LUA_TNIL) {
        lua_pop(L, 1);
        throw std::logic_error("'" + name + "' is already bound");
    }
    lua_pop(L, 1);
    detail::NativeEntry* entry = core.PushNativeClosure(name);
    entry->overloads.emplace_back(arity, std::move(fn));
    // Kept in the anchors too, so replacing the table entry from a script
    // cannot free an entry the binder still refers to.
    core.PushRef(core.anchorsRef);
    // Appends a second reference to the closure at the end of the anchors list, leaving the
    // closure itself on the stack for the table.
    lua_pushvalue(L, -2);
    lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2) + 1));
    lua_pop(L, 1);
    lua_pushlstring(L, key.data(), key.size());
    // lua_rawset expects the key below the value, so the key is moved under the closure.
    lua_insert(L, -2);
    lua_rawset(L, tableSlot);
    core.natives[name] = entry;
}

}  // namespace

void Binder::AddFunction(std::string_view path, int arity, NativeFunction fn) {
    auto parts = Split(path);
    lua_State* L = core_->L;
    int top = lua_gettop(L);
    PushNamespace(*core_, parts, parts.size() - 1);
    // Properties have no raw entry in the table, so AddNative's own check would miss the clash.
    if (NamespaceProps* props = FindProps(*core_, Join(parts, parts.size() - 1));
        props && props->props.count(parts.back())) {
        lua_settop(L, top);
        throw std::logic_error("'" + std::string(path) + "' is already bound as a property");
    }
    // AddNative can throw with the namespace table still on the stack, so the old height is
    // restored before the exception goes on.
    try {
        AddNative(*core_, parts.back(), std::string(path), lua_gettop(L), arity, std::move(fn));
    } catch (...) {
        lua_settop(L, top);
        throw;
    }
    lua_settop(L, top);
}

void Binder::AddStaticProperty(std::string_view path, detail::StaticGetterFn get,
                               detail::StaticSetterFn set) {
    auto parts = Split(path);
    lua_State* L = core_->L;
    int top = lua_gettop(L);
    PushNamespace(*core_, parts, parts.size() - 1);
    lua_pushlstring(L, parts.back().data(), parts.back().size());
    // A raw entry would hide the property, because Lua would find it and not consult __index.
    if (lua_rawget(L, -2) != LUA_TNIL) {
        lua_settop(L, top);
        throw std::logic_error("'" + std::string(path) + "' is already bound");
    }
    lua_pop(L, 1);
    std::string ns = Join(parts, parts.size() - 1);
    NamespaceProps* props = FindProps(*core_, ns);
    if (!props) {
        // The closures keep a bare pointer to this object. Held through unique_ptr, it keeps its
        // address when the vector grows.
        core_->namespaces.push_back(std::make_unique<NamespaceProps>());
        props = core_->namespaces.back().get();
        lua_newtable(L);
        lua_pushlightuserdata(L, props);
        lua_pushcclosure(L, NamespaceIndex, 1);
        lua_setfield(L, -2, "__index");
        lua_pushlightuserdata(L, props);
        lua_pushcclosure(L, NamespaceNewIndex, 1);
        lua_setfield(L, -2, "__newindex");
        // With __metatable set, getmetatable returns this string to scripts and setmetatable
        // raises an error, so they cannot remove the handlers.
        lua_pushliteral(L, "locked");
        lua_setfield(L, -2, "__metatable");
        lua_setmetatable(L, -2);
        props->path = ns;
    }
    // Adding the same property again replaces both accessors.
    props->props[parts.back()] = {std::move(get), std::move(set)};
    lua_settop(L, top);
}

void Binder::DeclareClass(const std::type_info& type, std::string_view path,
                          const std::type_info* base, bool isComponent, bool isGameObject) {
    // Only the last part becomes the class name; the full path also gets a table. For "a.B" the
    // class is "B", and a function bound at "a.B.f" lands in that table.
    auto parts = Split(path);
    core_->DeclareClass(type, parts.back(), base, isComponent, isGameObject);
    int top = lua_gettop(core_->L);
    PushNamespace(*core_, parts, parts.size());
    lua_settop(core_->L, top);
}

void Binder::AddMethod(const std::type_info& type, std::string_view name, int arity,
                       NativeFunction fn) {
    const detail::ClassInfo* cls = core_->FindClass(type);
    if (!cls) throw std::logic_error("methods of an undeclared class");
    lua_State* L = core_->L;
    int top = lua_gettop(L);
    core_->PushRef(cls->methodsRef);
    try {
        // The full name joins class and method with a colon, as in "B:m", and this is the name
        // under which AddNative looks for existing overloads.
        AddNative(*core_, std::string(name), cls->name + ":" + std::string(name), lua_gettop(L),
                  arity, std::move(fn));
    } catch (...) {
        lua_settop(L, top);
        throw;
    }
    lua_settop(L, top);
}

void Binder::AddClassProperty(const std::type_info& type, std::string_view name,
                              detail::PropertyGetterFn get, detail::PropertySetterFn set) {
    auto it = core_->classes.find(std::type_index(type));
    if (it == core_->classes.end()) throw std::logic_error("properties of an undeclared class");
    // No Lua table is touched: the accessors go into the class record. Without a setter, nothing
    // is added to setters.
    it->second->getters[std::string(name)] = std::move(get);
    if (set) it->second->setters[std::string(name)] = std::move(set);
}

bool Binder::Has(std::string_view path) const {
    // Natives are looked up by full name, so a method is found as "B:m" too. The property check
    // and the raw walk follow, the walk finding namespaces, class tables and other values. A
    // malformed path throws from Split.
    if (core_->natives.count(path)) return true;
    auto parts = Split(path);
    if (NamespaceProps* props = FindProps(*core_, Join(parts, parts.size() - 1));
        props && props->props.count(parts.back()))
        return true;
    lua_State* L = core_->L;
    int top = lua_gettop(L);
    core_->PushRef(core_->rootRef);
    bool found = true;
    for (const auto& p : parts) {
        // Only a table can be searched further, so "a.f.x" is not found when "a.f" is a function.
        // The last part may be of a different kind, as long as it is not nil.
        if (lua_type(L, -1) != LUA_TTABLE) {
            found = false;
            break;
        }
        lua_pushlstring(L, p.data(), p.size());
        lua_rawget(L, -2);
        if (lua_isnil(L, -1)) {
            found = false;
            break;
        }
    }
    lua_settop(L, top);
    return found;
}

}  // namespace plat::script
