/*
 * Follows log entries from the static Log calls to the sinks registered at that moment. A sink
 * receives lines between AddSink and RemoveSink, while ScopedLogCapture does the same for the
 * length of a scope. Sinks are shared by the whole process, so a test that adds one by hand has to
 * remove it again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "TempDir.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/Log.h"

using namespace plat::engine;
using ::testing::ElementsAre;

namespace {

TEST(Log, LineFormNamesTheLevelAndTheContext) {
    EXPECT_EQ(FormatLogLine({LogLevel::Info, "hello", ""}), "[I] hello");
    EXPECT_EQ(FormatLogLine({LogLevel::Warning, "careful", ""}), "[W] careful");
    EXPECT_EQ(FormatLogLine({LogLevel::Error, "broke", "GameEntry"}), "[E] broke [GameEntry]");
}

TEST(Log, CaptureSeesEveryLineWithLevelAndContextWhileInScope) {
    Engine engine;
    GameObject* o = engine.CreateObject("Ctx");
    auto outer = std::make_shared<CaptureLogSink>();
    Log::AddSink(outer);
    {
        ScopedLogCapture log;
        Log::Info("a");
        Log::Warning("b", o);
        Log::Error("a");
        EXPECT_THAT(log->Messages(), ElementsAre("a", "b", "a"));
        EXPECT_EQ(log->Count("a"), 2u);
        EXPECT_TRUE(log->ContainsSubstring("b"));
        EXPECT_FALSE(log->Contains(""));
        auto entries = log->Entries();
        EXPECT_EQ(entries[1].level, LogLevel::Warning);
        EXPECT_EQ(entries[1].context, "Ctx");
        log->Clear();
        // Clearing empties this capture alone; outer still holds the same three lines at the end.
        EXPECT_TRUE(log->Messages().empty());
    }
    Log::Info("after");
    Log::RemoveSink(outer);
    Log::Info("unseen");
    EXPECT_THAT(outer->Messages(), ElementsAre("a", "b", "a", "after"));
}

TEST(Log, FileSinkAppendsOneLinePerEntry) {
    enginetest::TempDir dir;
    auto sink = std::make_shared<FileLogSink>(dir / "player.log");
    Log::AddSink(sink);
    Log::Info("first");
    Log::Error("second");
    Log::RemoveSink(sink);
    // The sink is still held here, so the lines must reach the file without waiting for it to be
    // destroyed.
    EXPECT_EQ(ReadFileText(dir / "player.log"), "[I] first\n[E] second\n");
    EXPECT_THROW(FileLogSink(dir / "no/such/dir/x.log"), std::runtime_error);
}

TEST(Log, WritesFromManyThreadsAreAllKept) {
    ScopedLogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) Log::Info("x");
        });
    // All writers must be joined before counting; 4 threads with 200 lines each make 800.
    for (auto& t : threads) t.join();
    EXPECT_EQ(log->Count("x"), 800u);
}

}  // namespace
