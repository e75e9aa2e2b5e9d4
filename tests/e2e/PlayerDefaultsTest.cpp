// The player's default Java side and settings file follow the executable: the
// installed layout first, then the build tree's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PlayerOptions.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a scratch tree standing in for an install prefix, in which a candidate file
// exists only if the test touches it.
class PlayerDefaultsTest : public testing::Test {
protected:
    void SetUp() override {
        // The test's name keeps the trees of different tests apart.
        root_ = fs::temp_directory_path() /
                ("player-defaults-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run under the same name left, since a stray jar would change
        // which candidate wins.
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
    }
    void TearDown() override { fs::remove_all(root_); }
    void Touch(const fs::path& rel) {
        // An ofstream creates no folders and would fail silently without this.
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << "x";
    }
    fs::path root_;
};

// Order is priority. Paths are relative to bin, so "../java/side.jar" means root_/java/side.jar;
// the expected strings hold no "..", so the result must come back normalized.
const std::vector<std::string> kJar = {"../share/startup-shell/java/side.jar", "../java/side.jar"};

TEST_F(PlayerDefaultsTest, InstalledLayoutWinsOverTheBuildTree) {
    Touch("share/startup-shell/java/side.jar");
    Touch("java/side.jar");
    EXPECT_EQ(player::ResolveBesideExecutable(root_ / "bin", kJar),
              (root_ / "share/startup-shell/java/side.jar").string());
}

TEST_F(PlayerDefaultsTest, BuildTreeWhenNotInstalled) {
    Touch("java/side.jar");
    EXPECT_EQ(player::ResolveBesideExecutable(root_ / "bin", kJar), (root_ / "java/side.jar").string());
}

// With no candidate on disk the first entry is still returned, not an empty string.
TEST_F(PlayerDefaultsTest, NeitherPresentNamesTheInstalledPlace) {
    // The player's start-up check then reports this path as missing.
    EXPECT_EQ(player::ResolveBesideExecutable(root_ / "bin", kJar),
              (root_ / "share/startup-shell/java/side.jar").string());
}

TEST(PlayerExecutableDirectory, IsTheDirectoryOfTheRunningBinary) {
    auto dir = player::ExecutableDirectory(nullptr);
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    // Ties the test to its binary's name: renaming player_tests fails here.
    EXPECT_TRUE(fs::exists(dir / "player_tests")) << dir;
}

// Scheme, host and port come from the server, the path from the base. A server's trailing slash is
// not doubled (":1/" with "/a/b" gives ":1/a/b"), and a base without a path adds none.
TEST(PlayerPages, FollowTheServersHostAndKeepTheirPath) {
    struct Case {
        const char* base;
        const char* server;
        const char* out;
    } cases[] = {
        {"http://127.0.0.1:8470/pages", "http://127.0.0.1:40219", "http://127.0.0.1:40219/pages"},
        {"https://web.example/a/b", "http://10.0.0.2:1/", "http://10.0.0.2:1/a/b"},
        {"http://web.example", "http://h:2", "http://h:2"},
    };
    for (const auto& c : cases) EXPECT_EQ(player::PagesOnServer(c.base, c.server), c.out) << c.base;
}

}  // namespace
