#include <gtest/gtest.h>

#include <lua.hpp>

#include "platform/script/LuaCore.h"
#include "platform/script/ScriptError.h"

namespace {

// Lua aborts the process after a panic handler returns; the runtime's handler
// throws instead, and the state stays usable for protected work.
TEST(LuaPanic, AnUnprotectedErrorThrowsInsteadOfAborting) {
    lua_State* L = luaL_newstate();
    plat::script::detail::InstallPanicGuard(L);
    lua_pushliteral(L, "outside any pcall");
    EXPECT_THROW(lua_error(L), plat::script::ScriptPanic);
    lua_pushnil(L);
    try {
        lua_call(L, 0, 0);
        ADD_FAILURE() << "calling nil did not fail";
    } catch (const plat::script::ScriptPanic& e) {
        EXPECT_NE(std::string(e.what()).find("attempt to call a nil value"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(luaL_dostring(L, "x = 6 * 7"), LUA_OK);
    lua_getglobal(L, "x");
    EXPECT_EQ(lua_tointeger(L, -1), 42);
    lua_close(L);
}

}  // namespace
