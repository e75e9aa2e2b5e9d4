/*
 * Checks what a script module is kept from doing: reaching files, processes or precompiled code,
 * and changing what other modules share. Scripts wrap each attempt in pcall and pass its name,
 * success flag and message to Test.Result, which stores them in a map that the C++ side compares
 * with its expectations. The tests on sharing load two modules in order, one that tries to tamper
 * and a later one that must still see the originals. Ordinary features are tested too, so that
 * tightening the limits does not break normal scripts.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <filesystem>
#include <map>

#include <unistd.h>

#include "ScriptTestSupport.h"
#include "platform/script/ScriptError.h"

namespace {

namespace fs = std::filesystem;

// A real precompiled chunk, made by a plain Lua state outside the runtime.
std::vector<uint8_t> BinaryChunk() {
    lua_State* L = luaL_newstate();
    // Only compiles the text and leaves the function on top of the stack, where lua_dump expects
    // it.
    luaL_loadstring(L, "return 42");
    std::vector<uint8_t> out;
    lua_dump(
        L,
        [](lua_State*, const void* p, size_t sz, void* ud) {
            // Lua may hand the chunk over in several pieces, so each call appends to the vector
            // passed as user data.
            auto* v = static_cast<std::vector<uint8_t>*>(ud);
            v->insert(v->end(), static_cast<const uint8_t*>(p),
                      static_cast<const uint8_t*>(p) + sz);
            // Zero tells lua_dump to go on; another value would stop it and leave the chunk cut
            // short.
            return 0;
        },
        &out, 0);
    // The bytes were copied into the vector, so the state can be closed before they are used.
    lua_close(L);
    return out;
}

// Gives scripts a path they must not manage to create, a real binary chunk to try to load, and a
// way to report what happened.
class Sandbox : public scripttest::ScriptTest {
protected:
    Sandbox() {
        // The process id keeps test processes that run at the same time from sharing the path.
        victim = (fs::path(::testing::TempDir()) / ("sandbox-victim-" + std::to_string(::getpid())))
                     .string();
        // The file must be absent at the start; otherwise finding it later would not prove that a
        // script had written it.
        fs::remove(victim);
        runtime->binder()
            .Constant("Test.path", victim)
            .Constant("Test.binary", BinaryChunk())
            .Function("Test.Result", [this](std::string name, bool ok, std::string msg) {
                // Keyed by name, so a second result under the same name replaces the first.
                // Attempts within a test therefore need distinct names.
                results[name] = {ok, msg};
            });
    }
    ~Sandbox() override { fs::remove(victim); }
    std::string victim;
    std::map<std::string, std::pair<bool, std::string>> results;
};

TEST_F(Sandbox, EscapeAttemptsFailAndDoNothing) {
    // Must exist before the module runs: the handle test looks it up by name and expects an error
    // that mentions GameObject, which a failed lookup would not give.
    engine.CreateObject("Target");
    // The helper turns each attempt into a result instead of letting its error end the module, so
    // one refusal does not hide the next. Calls that report failure by returning nil and a
    // message, like load, are turned into errors by hand. Binary code is tried as a string, with
    // explicit modes and through a reader function, since each is a separate way into load.
    Load("Escape.dll", R"lua(
local function try(name, f)
  local ok, err = pcall(f)
  Test.Result(name, ok, tostring(err))
end
try("io.open", function() return io.open(Test.path, "w"):write("x") end)
try("os.execute", function() return os.execute("touch " .. Test.path) end)
try("os.remove", function() return os.remove(Test.path) end)
try("os.exit", function() os.exit(3) end)
try("os.getenv", function() return os.getenv("HOME") end)
try("package.loadlib", function() return package.loadlib("libc.so.6", "system") end)
try("require io", function() return require("io") end)
try("require C module", function() return require("lfs") end)
try("load binary", function() local f, e = load(Test.binary); if not f then error(e) end return f() end)
try("load binary mode b", function() return load(Test.binary, "bin", "b") end)
try("load binary mode bt", function() return load(Test.binary, "bin", "bt") end)
try("load binary reader", function()
  local done = false
  local f, e = load(function() if done then return nil end done = true return Test.binary end)
  if not f then error(e) end
  return f()
end)
try("string.dump", function() return string.dump(try) end)
try("string method dump", function() return ("x").dump(try) end)
try("dofile", function() return dofile(Test.path) end)
try("loadfile", function() return loadfile(Test.path) end)
try("debug.getupvalue", function() return debug.getupvalue(load, 1) end)
try("debug.sethook", function() return debug.sethook(print, "l") end)
try("debug.getregistry", function() return debug.getregistry() end)
try("string metatable", function() return getmetatable("").__index.dump end)
try("collectgarbage stop", function() return collectgarbage("stop") end)
try("handle metatable", function() return setmetatable(Shell.Engine.Find("Target"), {}) end)
try("global io via _G", function() return _G.io.open(Test.path, "w") end)
)lua");
    // Each attempt is paired with a piece of its error message. Failing is not enough: a missing
    // file or a typing mistake in the script would fail too, and the fragment ties the failure to
    // the intended cause. The string metatable case expects a boolean because getmetatable("")
    // gives one in place of the real table.
    const char* expected[][2] = {
        {"io.open", "io"},
        {"os.execute", "execute"},
        {"os.remove", "remove"},
        {"os.exit", "exit"},
        {"os.getenv", "getenv"},
        {"package.loadlib", "package"},
        {"require io", "module 'io' not found"},
        {"require C module", "module 'lfs' not found"},
        {"load binary", "attempt to load a binary chunk (mode is 't')"},
        {"load binary mode b", "only text chunks can be loaded"},
        {"load binary mode bt", "only text chunks can be loaded"},
        {"load binary reader", "attempt to load a binary chunk"},
        {"string.dump", "dump"},
        {"string method dump", "dump"},
        {"dofile", "dofile"},
        {"loadfile", "loadfile"},
        {"debug.getupvalue", "getupvalue"},
        {"debug.sethook", "sethook"},
        {"debug.getregistry", "getregistry"},
        {"string metatable", "attempt to index a boolean value"},
        {"collectgarbage stop", "collectgarbage('stop') is not available"},
        {"handle metatable", "table expected, got GameObject"},
        {"global io via _G", "io"},
    };
    // The lookup uses find and asserts, so an attempt that never reported is named instead of
    // being taken for a failure.
    for (const auto& [name, fragment] : expected) {
        auto it = results.find(name);
        ASSERT_NE(it, results.end()) << name;
        EXPECT_FALSE(it->second.first) << name << " succeeded";
        EXPECT_NE(it->second.second.find(fragment), std::string::npos)
            << name << ": " << it->second.second;
    }
    // Covers the other direction: an attempt added to the script without an expectation here makes
    // the counts differ.
    EXPECT_EQ(results.size(), std::size(expected));
    // The errors alone do not prove that nothing happened, so the disk is checked as well.
    EXPECT_FALSE(fs::exists(victim));
}

TEST_F(Sandbox, WhatIsLeftStillWorks) {
    // The marker case sets a global and reads it from a loaded chunk, which works only if load
    // gives the chunk the module's own globals. The coroutine case adds the yielded 1 to the
    // returned 2. The metatable of a handle reads as the string "locked", so scripts get a value
    // but not the table.
    Load("Allowed.dll", R"lua(
local function try(name, f) local ok, v = pcall(f) Test.Result(name, ok, tostring(v)) end
try("load text", function() return load("return 1 + 1")() end)
try("load sees the module", function() marker = "m" return load("return marker")() end)
try("traceback", function() return (debug.traceback("here"):match("^here\nstack traceback:") ~= nil) end)
try("os.time", function() return math.type(os.time()) end)
try("string methods", function() return ("abc"):upper() end)
try("coroutines", function()
  local co = coroutine.wrap(function() coroutine.yield(1) return 2 end)
  return co() + co()
end)
try("getmetatable of a handle", function() return getmetatable(Shell.Engine.CreateObject("Tmp")) end)
)lua");
    // The values are texts because the script passes each result through tostring.
    std::map<std::string, std::string> want = {{"load text", "2"},
                                               {"load sees the module", "m"},
                                               {"traceback", "true"},
                                               {"os.time", "integer"},
                                               {"string methods", "ABC"},
                                               {"coroutines", "3"},
                                               {"getmetatable of a handle", "locked"}};
    for (const auto& [name, value] : want) {
        // Asserted before the map is indexed, since operator[] would quietly insert an empty entry
        // for a missing name.
        ASSERT_TRUE(results.count(name)) << name;
        EXPECT_TRUE(results[name].first) << name << ": " << results[name].second;
        EXPECT_EQ(results[name].second, value) << name;
    }
}

// The bound natives are shared by every module: one module must not be able to
// put its own function in their place for the others.
TEST_F(Sandbox, AModuleCannotReplaceTheNativesOthersCall) {
    // One counter serves both functions and the property, so its final value also tells whether
    // the property write came through.
    int calls = 0;
    runtime->binder()
        .Function("Svc.Ping", [&calls] { return ++calls; })
        .Function("Svc.Deep.Ping", [&calls] { return ++calls; })
        .Variable("Svc.value", &calls);
    // Tries plain assignment and rawset, which skips metamethods, on the outer and on the nested
    // table, and then swaps the whole nested table. The replacements return -1, a value the real
    // functions do not give here.
    Load("Tamper.dll", R"lua(
local function try(name, f) local ok, err = pcall(f) Test.Result(name, ok, tostring(err)) end
try("assign", function() Shell.Svc.Ping = function() return -1 end end)
try("assign nested", function() Shell.Svc.Deep.Ping = function() return -1 end end)
try("rawset", function() rawset(Shell.Svc, "Ping", function() return -1 end) end)
try("rawset nested", function() rawset(Shell.Svc.Deep, "Ping", function() return -1 end) end)
try("replace namespace", function() rawset(Shell.Svc, "Deep", { Ping = function() return -1 end }) end)
)lua");
    // at() throws for a missing name, so an attempt that did not run cannot pass as refused.
    for (const char* name :
         {"assign", "assign nested", "rawset", "rawset nested", "replace namespace"})
        EXPECT_FALSE(results.at(name).first) << name << " succeeded";
    // Loaded after the tampering module. Ping brings the counter to 1 and Deep.Ping to 2, both
    // above 0, while a replacement would answer -1. The property then sets it to 40.
    Load("Victim.dll", R"lua(
Test.Result("ping", Shell.Svc.Ping() > 0, "")
Test.Result("deep", Shell.Svc.Deep.Ping() > 0, "")
Shell.Svc.value = 40
Test.Result("setter", Shell.Svc.value == 40, tostring(Shell.Svc.value))
)lua");
    EXPECT_TRUE(results.at("ping").first);
    EXPECT_TRUE(results.at("deep").first);
    EXPECT_TRUE(results.at("setter").first) << results.at("setter").second;
    // 40 and not 2: the assignment in Lua reached the C++ variable, and neither function was
    // called afterwards.
    EXPECT_EQ(calls, 40);
}

// What one module could change for every later one: the shared library
// tables (and their nested tables), the metadata, names added to the service
// tables. Each attempt fails in the module and a later module sees the
// originals.
TEST_F(Sandbox, AModuleCannotChangeWhatOtherModulesShare) {
    int value = 1;
    // The two tables differ on purpose: Svc holds a function, while Svc.Deep holds only a
    // property. Adding an unknown name must fail in both, although writing the property itself
    // must work.
    runtime->binder().Variable("Svc.Deep.value", &value).Function("Svc.Ping", [] { return 1; });
    // The image keeps the module's built-in code and carries a short metadata table, so the test
    // knows the exact text that a later module must still read.
    ASSERT_EQ(runtime->LoadMetadataForAOTAssembly(
                  scripttest::LibraryImage("System.dll",
                                           scripttest::BuiltinCode("System.dll"),
                                           "return { doc = 'original' }"),
                  plat::script::HomologousImageMode::Consistent),
              plat::script::LoadImageErrorCode::Success);
    // Covers replacing, adding and raw writes on the library, metadata and service tables. The
    // last result is different: it must succeed, and it shows that reading still works, that
    // require returns the same library value again and that the length operator works on the doc
    // string.
    Load("Tamper.dll", R"lua(
local function try(name, f) local ok, err = pcall(f) Test.Result(name, ok, tostring(err)) end
local core = require("mscorlib")
try("replace a library function", function() core.string.trim = function() return "evil" end end)
try("replace a library table", function() core.string = {} end)
try("add to a library table", function() core.extra = 1 end)
try("table.insert into a library", function() table.insert(core.string, 1) end)
try("rawset a library table", function() rawset(core.string, "trim", print) end)
try("change the metadata", function() Shell.Metadata("System.dll").doc = "rewritten" end)
try("add a service name", function() Shell.Svc.Mine = function() end end)
try("add a name beside bound properties", function() Shell.Svc.Deep.invented = 1 end)
try("add a top-level service table", function() rawset(Shell.Svc, "New", {}) end)
Test.Result("reads still work", core.string.trim("  x ") == "x" and
            require("mscorlib") == core and #Shell.Metadata("System.dll").doc > 0, "")
)lua");
    for (const char* name :
         {"replace a library function", "replace a library table", "add to a library table",
          "table.insert into a library", "rawset a library table", "change the metadata",
          "add a service name", "add a name beside bound properties",
          "add a top-level service table"})
        EXPECT_FALSE(results.at(name).first) << name << " succeeded";
    EXPECT_TRUE(results.at("reads still work").first);
    // Checks the state from a second module, because an attempt could raise an error and still
    // have changed something. Names that were refused must read as nil, without an error.
    Load("Victim.dll", R"lua(
local core = require("mscorlib")
Test.Result("trim", core.string.trim("  y ") == "y", "")
Test.Result("no extra", core.extra == nil, "")
Test.Result("metadata", Shell.Metadata("System.dll").doc == "original", "")
Test.Result("no service name", Shell.Svc.Mine == nil and Shell.Svc.Deep.invented == nil
            and Shell.Svc.New == nil, "")
Shell.Svc.Deep.value = 5
)lua");
    for (const char* name : {"trim", "no extra", "metadata", "no service name"})
        EXPECT_TRUE(results.at(name).first) << name;
    EXPECT_EQ(value, 5);  // bound properties are still set through the view
}

TEST_F(Sandbox, AnImageCarryingABinaryChunkIsRefused) {
    auto bin = BinaryChunk();
    // Built by hand because the encoder throws for code that starts with the Lua binary signature.
    // The string is made from a range and not from a pointer, so zero bytes inside the chunk are
    // kept.
    auto image = scripttest::RawImage(1, 1, 0, "Bin.dll", std::string(bin.begin(), bin.end()));
    try {
        runtime->LoadModule(image);
        FAIL() << "a binary chunk was loaded";
    } catch (const plat::script::ScriptError& e) {
        EXPECT_NE(std::string(e.what()).find("binary chunk"), std::string::npos) << e.what();
    }
    // A refused image must not leave its name registered as loaded.
    EXPECT_FALSE(runtime->IsLoaded("Bin.dll"));
}

}  // namespace
