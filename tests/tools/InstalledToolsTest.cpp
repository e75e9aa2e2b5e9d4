// The tools as installed: `cmake --install` of this build into a prefix that is
// then moved, so nothing of the build tree may be what they find by default.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ChildProcess.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int RunTool(std::vector<std::string> argv, std::string* transcript = nullptr) {
    e2e::ChildProcess child(std::move(argv));
    auto status = child.Wait(120s);
    if (transcript) *transcript = child.Transcript();
    return status.value_or(-1);
}

TEST(InstalledTools, AMovedPrefixInitsAndPacksWithItsOwnSettings) {
    const fs::path root = fs::temp_directory_path() /
                          ("installed-tools-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(root);
    fs::create_directories(root);
    std::string log;
    ASSERT_EQ(RunTool({SHELL_CMAKE_COMMAND, "--install", SHELL_BINARY_DIR, "--prefix", (root / "first").string(),
                   "--component", "shell_tools"},
                  &log),
              0)
        << log;
    fs::rename(root / "first", root / "moved");
    const fs::path bin = root / "moved/bin";
    const fs::path settings = root / "moved/share/startup-shell/settings/settings.json";
    ASSERT_TRUE(fs::exists(settings));

    ASSERT_EQ(RunTool({(bin / "shell_packer").string(), "init", (root / "game").string()}, &log), 0) << log;
    auto build = nlohmann::json::parse(ReadFile(root / "game/build.json"));
    EXPECT_EQ(fs::path(build["key"]["settings"].get<std::string>()), settings) << log;

    ASSERT_EQ(RunTool({(bin / "shell_packer").string(), "pack", "--source", (root / "game").string(), "--out",
                   (root / "release").string(), "--quiet"},
                  &log),
              0)
        << log;
    EXPECT_TRUE(fs::exists(root / "release/content/Version.txt"));
    EXPECT_TRUE(fs::exists(root / "release/app.apk"));
    fs::remove_all(root);
}

}  // namespace
