// The runtime's memory cap and per-call instruction budget: a module that
// loops for ever or allocates without bound ends its call with an error line
// naming it, and the engine and the other modules go on.
#include <gtest/gtest.h>

#include "ScriptTestSupport.h"
#include "platform/engine/GameObject.h"
#include "platform/script/ScriptError.h"

namespace {

using plat::engine::GameObject;
using plat::engine::LogLevel;
using plat::script::ScriptLimits;

class Limits : public scripttest::ScriptTest {
protected:
    Limits() {
        runtime->binder().Function("Test.Tick", [this] { ++ticks; });
    }
    size_t ErrorsContaining(std::string_view fragment) {
        size_t n = 0;
        for (const auto& e : log->Entries())
            n += e.level == LogLevel::Error && e.message.find(fragment) != std::string::npos;
        return n;
    }
    int ticks = 0;
};

// Endless loops of every shape, in a hook, in a coroutine step and wrapped in
// pcall (which must not swallow the budget's error).
TEST_F(Limits, ACallPastTheInstructionBudgetEndsAndTheEngineGoesOn) {
    runtime->SetLimits(
        ScriptLimits{.memoryBytes = size_t{256} << 20, .instructionsPerCall = 2'000'000});
    Load("Loops.dll", R"lua(
Shell.Component("Spinner", { Update = function(self) while true do end end })
Shell.Component("Swallower", { Update = function(self)
  while true do pcall(function() while true do end end) end
end })
Shell.Component("Handler", { Update = function(self)
  while true do xpcall(function() while true do end end, function(e) return e end) end
end })
Shell.Component("Stepper", { Start = function(self)
  self:StartCoroutine(function() coroutine.yield() while true do end end)
end })
Shell.Component("Healthy", { Update = function(self) Test.Tick() end })
)lua");
    GameObject* go = engine.CreateObject("Loops");
    for (const char* type : {"Spinner", "Swallower", "Handler", "Stepper", "Healthy"})
        ASSERT_NE(go->AddComponent(type), nullptr) << type;
    engine.Tick(0.1);
    engine.Tick(0.1);
    for (const char* hook : {"(Spinner.Update)", "(Swallower.Update)", "(Handler.Update)"}) {
        EXPECT_EQ(ErrorsContaining(hook), 2u) << hook;
    }
    EXPECT_EQ(ErrorsContaining("Script error in Loops.dll (coroutine)"), 1u);
    EXPECT_EQ(ErrorsContaining("instruction budget of 2000000 instructions"), 7u);
    EXPECT_EQ(ErrorsContaining("stack traceback:"), 7u);
    EXPECT_EQ(ticks, 2);  // the healthy component ran in both frames
    // A fresh call has a fresh budget: ordinary work runs again.
    Load("After.dll", "local n = 0 for i = 1, 100000 do n = n + i end Test.Tick()");
    EXPECT_EQ(ticks, 3);
}

TEST_F(Limits, AModuleThatLoopsInItsTopLevelFailsToLoad) {
    runtime->SetLimits(
        ScriptLimits{.memoryBytes = size_t{256} << 20, .instructionsPerCall = 1'000'000});
    try {
        runtime->LoadModule(scripttest::HotImage("Forever.dll", "while true do end"));
        FAIL() << "an endless top level loaded";
    } catch (const plat::script::ScriptError& e) {
        EXPECT_NE(std::string(e.what()).find("Forever.dll"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("instruction budget"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(runtime->IsLoaded("Forever.dll"));
}

// Unbounded growth and one huge string both stop at the cap; the state stays
// usable and gives the memory back.
TEST_F(Limits, AllocationsPastTheMemoryCapFailInTheScript) {
    runtime->SetLimits(
        ScriptLimits{.memoryBytes = size_t{64} << 20, .instructionsPerCall = 2'000'000'000});
    for (const char* code : {
             "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1000) .. i end",
             "local s = string.rep('x', 256 * 1024 * 1024)",
         }) {
        try {
            runtime->LoadModule(scripttest::HotImage("Greedy.dll", code));
            FAIL() << "allowed: " << code;
        } catch (const plat::script::ScriptError& e) {
            EXPECT_NE(std::string(e.what()).find("Greedy.dll"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("memory limit of 64 MiB"), std::string::npos)
                << e.what();
        }
        EXPECT_LE(runtime->usage().peakMemoryBytes, size_t{64} << 20);
    }
    // A script can catch the failure itself and go on with less.
    Load("Modest.dll", R"lua(
local ok = pcall(string.rep, 'x', 256 * 1024 * 1024)
collectgarbage()
if not ok then Test.Tick() end
)lua");
    EXPECT_EQ(ticks, 1);
    EXPECT_LT(runtime->usage().memoryBytes, size_t{16} << 20);
}

TEST(LimitsSetting, NewRuntimesStartWithTheProcessSetting) {
    const ScriptLimits before = plat::script::ScriptRuntime::DefaultLimits();
    EXPECT_GE(before.memoryBytes, size_t{256} << 20);
    EXPECT_GE(before.instructionsPerCall, 100'000'000u);
    plat::script::ScriptRuntime::SetDefaultLimits(
        {.memoryBytes = size_t{100} << 20, .instructionsPerCall = 12345678});
    {
        plat::script::ScriptRuntime runtime;
        EXPECT_EQ(runtime.limits().instructionsPerCall, 12345678u);
        EXPECT_EQ(runtime.limits().memoryBytes, size_t{100} << 20);
    }
    plat::script::ScriptRuntime::SetDefaultLimits(before);
}

}  // namespace
