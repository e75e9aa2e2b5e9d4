#include "base/Debug.h"

#include <gtest/gtest.h>

#include "ShellTest.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"

namespace Game {
namespace {

using plat::engine::LogLevel;

class DebugTest : public ShellTest {
protected:
    plat::engine::ScopedLogCapture log;
};

TEST_F(DebugTest, OffByDefaultDropsEverythingErrorsIncluded) {
    ASSERT_FALSE(Debug::EnableLog);
    plat::engine::Engine engine;
    Debug::Log("info");
    Debug::LogWarning("warn");
    Debug::LogError("error");
    Debug::LogError("error with context", engine.CreateObject("Ctx"));
    EXPECT_TRUE(log->Entries().empty());
}

TEST_F(DebugTest, OnForwardsUnchangedAtEachLevel) {
    plat::engine::Engine engine;
    auto* ctx = engine.CreateObject("QelUnityManager");
    Debug::EnableLog = true;
    Debug::Log("<color=#26FF1C>LoadRes</color>: a");
    Debug::LogWarning("  warn  ");
    Debug::LogError("");
    Debug::LogError("bad", ctx);
    Debug::LogError("no ctx", nullptr);
    auto e = log->Entries();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].level, LogLevel::Info);
    EXPECT_EQ(e[0].message, "<color=#26FF1C>LoadRes</color>: a");
    EXPECT_EQ(e[1].level, LogLevel::Warning);
    EXPECT_EQ(e[1].message, "  warn  ");
    EXPECT_EQ(e[2].level, LogLevel::Error);
    EXPECT_EQ(e[2].message, "");
    EXPECT_EQ(e[2].context, "");
    EXPECT_EQ(e[3].level, LogLevel::Error);
    EXPECT_EQ(e[3].message, "bad");
    EXPECT_EQ(e[3].context, "QelUnityManager");
    EXPECT_EQ(e[4].context, "");
}

TEST_F(DebugTest, SwitchingOffAgainStopsForwarding) {
    Debug::EnableLog = true;
    Debug::Log("one");
    Debug::EnableLog = false;
    Debug::Log("two");
    EXPECT_EQ(log->Messages(), std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace Game
