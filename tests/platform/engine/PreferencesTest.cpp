/*
 * Checks that stored settings outlive the object that wrote them. Values are set through an engine
 * or a Preferences object and read back through a second one over the same temporary directory.
 * Damaged content is covered as well, where the store has to start afresh and stay usable.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/Log.h"

using namespace plat::engine;

namespace {

EngineConfig Over(const enginetest::TempDir& dir) {
    EngineConfig config;
    config.persistentDataPath = dir.path();
    return config;
}

TEST(Preferences, SurviveANewEngineOverTheSameDirectory) {
    enginetest::TempDir dir;
    {
        Engine engine(Over(dir));
        engine.preferences().SetString("_deviceId", "_deviceId_2024/1/2 3:04:05");
        engine.preferences().SetInt("count", -7);
        engine.preferences().SetString("gone", "x");
        engine.preferences().DeleteKey("gone");
    }
    // The inner scope has ended the first engine, so the second one can get the values from
    // nowhere but the disk.
    EXPECT_TRUE(FileExists(dir / "preferences.json"));
    Engine engine(Over(dir));
    auto& prefs = engine.preferences();
    EXPECT_EQ(prefs.GetString("_deviceId"), "_deviceId_2024/1/2 3:04:05");
    EXPECT_EQ(prefs.GetInt("count"), -7);
    EXPECT_FALSE(prefs.HasKey("gone"));
    EXPECT_EQ(prefs.GetString("missing", "fallback"), "fallback");
    EXPECT_EQ(prefs.GetInt("_deviceId", 5), 5);  // not a number: the fallback
}

TEST(Preferences, EverySetIsOnDiskAtOnceWithoutTemporaryFiles) {
    enginetest::TempDir dir;
    Engine engine(Over(dir));
    engine.preferences().SetString("k", "v");
    // Opened while the engine is still alive, so the value cannot come from a save made at
    // shutdown.
    Preferences reread(dir.path());
    EXPECT_EQ(reread.GetString("k"), "v");
    size_t files = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST(Preferences, CorruptFileStartsEmptyWithAnErrorAndIsReplacedOnSave) {
    enginetest::TempDir dir;
    // The closing brace is missing, so the text is not valid JSON.
    ASSERT_TRUE(WriteFileAtomic(dir / "preferences.json", std::string_view("{\"k\": \"v\"")));
    ScopedLogCapture log;
    Preferences prefs(dir.path());
    EXPECT_FALSE(prefs.HasKey("k"));
    ASSERT_EQ(log->Entries().size(), 1u);
    EXPECT_EQ(log->Entries()[0].level, LogLevel::Error);
    EXPECT_TRUE(log->ContainsSubstring("preferences.json"));
    prefs.SetString("a", "b");
    // Reads through a new object, which shows that saving replaced the damaged file with a
    // readable one.
    EXPECT_EQ(Preferences(dir.path()).GetString("a"), "b");
}

TEST(Preferences, EmptyDirectoryKeepsThemInMemory) {
    Preferences prefs("");
    prefs.SetInt("n", 3);
    EXPECT_EQ(prefs.GetInt("n"), 3);
}

}  // namespace
