// The look-up of stored files below a root: regular files only, missing folders
// answered without a fault, and many folders served within its bound of open ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "platform/engine/FileFinder.h"

namespace fs = std::filesystem;
using plat::engine::FileFinder;

namespace {

void Put(const enginetest::TempDir& dir, const std::string& relative) {
    const fs::path path = fs::path(dir.path()) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(FileFinder, FindsRegularFilesOnly) {
    enginetest::TempDir dir;
    Put(dir, "top.bundle");
    Put(dir, "a/b/deep.bundle");
    fs::create_directories(dir / "a/folder");
    fs::create_symlink(dir / "top.bundle", dir / "a/link.bundle");
    fs::create_symlink(dir / "gone", dir / "a/dangling.bundle");

    FileFinder finder(dir.path());
    struct Case {
        const char* path;
        bool exists;
    };
    const Case cases[] = {
        {"top.bundle", true},     {"a/b/deep.bundle", true},   {"a/link.bundle", true},
        {"a/folder", false},      {"a/dangling.bundle", false}, {"a/b", false},
        {"missing.bundle", false}, {"no/such/folder.bundle", false}, {"a/b/other.bundle", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(finder.Exists(c.path), c.exists);
    }
    // A file made after its folder was opened is seen.
    Put(dir, "a/b/later.bundle");
    EXPECT_TRUE(finder.Exists("a/b/later.bundle"));
}

TEST(FileFinder, ServesMoreFoldersThanItKeepsOpen) {
    enginetest::TempDir dir;
    const int folders = 200;  // above the bound of open folders
    for (int i = 0; i < folders; ++i) Put(dir, "f" + std::to_string(i) + "/x.bundle");
    FileFinder finder(dir.path());
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < folders; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(finder.Exists("f" + std::to_string(i) + "/x.bundle"));
            ASSERT_FALSE(finder.Exists("f" + std::to_string(i) + "/y.bundle"));
        }
}

TEST(FileFinder, AMissingRootFindsNothing) {
    FileFinder finder("/nonexistent-root-of-the-finder");
    EXPECT_FALSE(finder.Exists("a.bundle"));
    EXPECT_FALSE(finder.Exists("a/b.bundle"));
}

}  // namespace
