// The script's values as JSON trees and back (records of the bridge, JSON
// handed to and from the service interface).
#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "platform/json/Value.h"
#include "platform/script/LuaCore.h"
#include "platform/script/ScriptStack.h"

namespace plat::script {

namespace {

// The outermost table has depth 0 and depth 200 still passes, so 201 nested tables convert and the
// next one is refused. This bounds the recursion of ToValue.
constexpr int kMaxDepth = 200;

// System.Core's Json.null: a table whose metatable is named "json.null".
bool IsJsonNull(lua_State* L, int slot) {
    // Both ways out leave the stack as it was. The name is read raw, so no metamethod of the
    // script runs here.
    if (!lua_getmetatable(L, slot)) return false;
    lua_pushliteral(L, "__name");
    lua_rawget(L, -2);
    bool null =
        lua_type(L, -1) == LUA_TSTRING && std::string_view(lua_tostring(L, -1)) == "json.null";
    lua_pop(L, 2);
    return null;
}

// `open` holds the tables on the path from the root to this one, not all tables seen. A table used
// twice side by side is therefore written twice, and only one that contains itself is refused.
json::Value ToValue(lua_State* L, int slot, int depth, std::set<const void*>& open) {
    // The slot is made absolute because the pushes below would shift a relative index such as -1.
    slot = lua_absindex(L, slot);
    switch (lua_type(L, slot)) {
        case LUA_TNONE:
        case LUA_TNIL:
            return json::Value();
        case LUA_TBOOLEAN:
            return json::Value(lua_toboolean(L, slot) != 0);
        case LUA_TNUMBER:
            if (lua_isinteger(L, slot))
                return json::Value(static_cast<int64_t>(lua_tointeger(L, slot)));
            // NaN is refused here too, since isfinite is false for it.
            if (!std::isfinite(lua_tonumber(L, slot)))
                throw std::runtime_error("JSON has no infinite numbers");
            return json::Value(static_cast<double>(lua_tonumber(L, slot)));
        case LUA_TSTRING: {
            size_t len = 0;
            const char* s = lua_tolstring(L, slot, &len);
            return json::Value(std::string(s, len));
        }
        case LUA_TTABLE:
            break;
        default:
            throw std::runtime_error(std::string("a ") + luaL_typename(L, slot) +
                                     " has no JSON form");
    }
    // Must come before the walk below, which would otherwise treat the sentinel as an ordinary
    // table.
    if (IsJsonNull(L, slot)) return json::Value();
    if (depth > kMaxDepth) throw std::runtime_error("table nested too deeply for JSON");
    const void* id = lua_topointer(L, slot);
    if (!open.insert(id).second)
        throw std::runtime_error("a table that contains itself has no JSON form");
    auto n = static_cast<lua_Integer>(lua_rawlen(L, slot));
    size_t count = 0;
    bool allStrings = true;
    lua_pushnil(L);
    while (lua_next(L, slot)) {
        ++count;
        // The type is checked without converting the key: lua_tolstring would turn a number key
        // into a string in place and confuse lua_next.
        if (lua_type(L, -2) != LUA_TSTRING) allStrings = false;
        lua_pop(L, 1);
    }
    json::Value out;
    // A list is a table whose key count equals its length. {10, 20} has 2 and 2 and becomes an
    // array; {x = 1} has 1 key and length 0 and becomes an object; {10, 20, x = 1} has 3 keys and
    // length 2 and is refused. An empty table becomes an empty array.
    if (count == 0 || (n > 0 && count == static_cast<size_t>(n))) {
        out = json::Value::MakeArray();
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_rawgeti(L, slot, i);
            out.Append(ToValue(L, -1, depth + 1, open));
            lua_pop(L, 1);
        }
    } else if (allStrings) {
        // Sorted keys: a table has no order of its own, and equal tables should give equal text.
        std::vector<std::string> keys;
        lua_pushnil(L);
        while (lua_next(L, slot)) {
            size_t len = 0;
            const char* k = lua_tolstring(L, -2, &len);
            keys.emplace_back(k, len);
            lua_pop(L, 1);
        }
        std::sort(keys.begin(), keys.end());
        out = json::Value::MakeObject();
        for (auto& key : keys) {
            lua_pushlstring(L, key.data(), key.size());
            lua_rawget(L, slot);
            out.Set(key, ToValue(L, -1, depth + 1, open));
            lua_pop(L, 1);
        }
    } else {
        throw std::runtime_error("a table mixing list items and other keys has no JSON form");
    }
    // Off the path again, so a sibling may hold the same table.
    open.erase(id);
    return out;
}

void Push(lua_State* L, const json::Value& v) {
    switch (v.type()) {
        case json::Value::Type::Null:
            // Null becomes nil, so an object member that is null leaves no key in the table and a
            // null array item leaves a hole at its index.
            lua_pushnil(L);
            break;
        case json::Value::Type::Bool:
            lua_pushboolean(L, v.AsBool());
            break;
        case json::Value::Type::Int:
            lua_pushinteger(L, static_cast<lua_Integer>(v.AsInt()));
            break;
        case json::Value::Type::Double:
            lua_pushnumber(L, v.AsDouble());
            break;
        case json::Value::Type::String:
            lua_pushlstring(L, v.AsString().data(), v.AsString().size());
            break;
        case json::Value::Type::Array: {
            const auto& a = v.AsArray();
            lua_createtable(L, static_cast<int>(a.size()), 0);
            lua_Integer i = 0;
            for (const auto& e : a) {
                Push(L, e);
                lua_rawseti(L, -2, ++i);
            }
            break;
        }
        case json::Value::Type::Object: {
            const auto& o = v.AsObject();
            lua_createtable(L, 0, static_cast<int>(o.size()));
            for (const auto& m : o) {
                lua_pushlstring(L, m.key.data(), m.key.size());
                Push(L, m.value);
                lua_rawset(L, -3);
            }
            break;
        }
    }
}

}  // namespace

// ToValue can throw halfway through a walk with keys and values still pushed, so the height is
// restored on both paths before the caller goes on.
json::Value ScriptStack::ToJson(int slot) const {
    std::set<const void*> open;
    int top = lua_gettop(L_);
    try {
        json::Value v = ToValue(L_, slot, 0, open);
        lua_settop(L_, top);
        return v;
    } catch (...) {
        lua_settop(L_, top);
        throw;
    }
}

void ScriptStack::PushJson(const json::Value& v) {
    Push(L_, v);
}

}  // namespace plat::script
