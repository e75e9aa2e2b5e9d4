#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TempDir.h"
#include "platform/engine/Files.h"

using namespace plat::engine;
namespace fs = std::filesystem;

namespace {

// Sorted because the directory iterator promises no order. Folders are listed too, by their last
// name part.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteFileAtomic, ReplacesTheFileAndCreatesParents) {
    enginetest::TempDir dir;
    std::string path = dir / "a/b/version.txt";
    std::string error;
    ASSERT_TRUE(WriteFileAtomic(path, std::string_view("one"), &error)) << error;
    ASSERT_TRUE(WriteFileAtomic(path, std::string_view("two"), &error)) << error;
    EXPECT_EQ(ReadFileText(path), "two");
    EXPECT_EQ(Names(dir / "a/b"), std::vector<std::string>{"version.txt"});
    // The zero comes first, so a write that treated the data as a C string would store nothing.
    // This call also leaves out the error pointer, which is optional.
    const uint8_t bytes[] = {0, 1, 255};
    ASSERT_TRUE(WriteFileAtomic(path, bytes, sizeof bytes));
    EXPECT_EQ(ReadFileBytes(path), (Bytes{0, 1, 255}));
}

TEST(WriteFileAtomic, DeferredWriteReplacesTheFileAndSyncFilesFlushesIt) {
    enginetest::TempDir dir;
    std::string a = dir / "sub/a.ab", b = dir / "b.ab";
    std::string error;
    ASSERT_TRUE(WriteFileAtomic(a, std::string_view("old"), &error)) << error;
    // Deferred puts off the flush, not the replacement: the new content must be readable at once,
    // before SyncFiles is called.
    ASSERT_TRUE(WriteFileAtomic(a, std::string_view("new a"), &error, Durability::Deferred))
        << error;
    ASSERT_TRUE(WriteFileAtomic(b, std::string_view("b"), &error, Durability::Deferred)) << error;
    EXPECT_EQ(ReadFileText(a), "new a");
    EXPECT_EQ(ReadFileText(b), "b");
    EXPECT_EQ(Names(dir / "sub"), std::vector<std::string>{"a.ab"});
    // A path listed twice is fine, and so is the empty list below, which succeeds with nothing to
    // do.
    EXPECT_TRUE(SyncFiles({a, b, a}, &error)) << error;
    EXPECT_TRUE(SyncFiles({}, &error));
}

TEST(SyncFiles, AMissingFileFailsNamingIt) {
    enginetest::TempDir dir;
    std::string kept = dir / "kept.ab", gone = dir / "gone.ab";
    ASSERT_TRUE(WriteFileAtomic(kept, std::string_view("k"), nullptr, Durability::Deferred));
    std::string error;
    // The good file comes first, so the call must go on past it and name the one that is missing.
    EXPECT_FALSE(SyncFiles({kept, gone}, &error));
    EXPECT_NE(error.find(gone), std::string::npos) << error;
}

TEST(WriteFileAtomic, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    enginetest::TempDir dir;
    std::string path = dir / "data.bin";
    ASSERT_TRUE(WriteFileAtomic(path, std::string_view("old")));
    // A file size limit makes the write itself fail part-way (as a full disk would).
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. When it is ignored, the write call returns an error
    // that the code can handle.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit goes down. The hard limit stays, so the old value can be restored
    // without special rights.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 64 KiB against a limit of 1 KiB, so the write is sure to run into it.
    std::string big(64 * 1024, 'x');
    std::string error;
    bool ok = WriteFileAtomic(path, big, &error);
    // Restored before any expectation, since limit and signal handling hold for the whole process
    // and would upset later writes, including the test's own output.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("data.bin"), std::string::npos) << error;
    EXPECT_EQ(ReadFileText(path), "old");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST(WriteFileAtomic, FailedRenameKeepsTheTargetAndLeavesNoTemporary) {
    enginetest::TempDir dir;
    std::string path = dir / "target";
    // A file cannot be renamed over a folder, so the failure comes at the last step, when the new
    // content has already been written elsewhere and must be removed again.
    fs::create_directory(path);
    ASSERT_TRUE(WriteFileAtomic(path + "/inside", std::string_view("kept")));
    std::string error;
    EXPECT_FALSE(WriteFileAtomic(path, std::string_view("new"), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(ReadFileText(path + "/inside"), "kept");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteFileAtomic, ParentThatIsAFileIsAFailure) {
    enginetest::TempDir dir;
    ASSERT_TRUE(WriteFileAtomic(dir / "file", std::string_view("x")));
    std::string error;
    // The parent folder cannot be created where a plain file of that name stands, and that file
    // must stay as it was.
    EXPECT_FALSE(WriteFileAtomic(dir / "file/child", std::string_view("y"), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadFileText(dir / "file"), "x");
}

TEST(Files, JoinPathPutsOneSlashBetween) {
    struct Case {
        const char *dir, *name, *want;
    };
    const Case cases[] = {
        {"/data/app", "a/b.bundle", "/data/app/a/b.bundle"},
        {"/data/app/", "b.bundle", "/data/app/b.bundle"},
        {"/", "b.bundle", "/b.bundle"},
        {"", "b.bundle", "b.bundle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
        EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
    }
}

TEST(Files, ReadingAMissingFileThrowsNamingIt) {
    enginetest::TempDir dir;
    try {
        ReadFileBytes(dir / "missing.txt");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing.txt"), std::string::npos);
    }
    EXPECT_THROW(ReadFileText(dir / "missing.txt"), std::runtime_error);
    EXPECT_FALSE(FileExists(dir / "missing.txt"));
    EXPECT_FALSE(FileExists(dir.path()));  // a directory is not a file
}

// What the removal of obsolete copies meets in the persistent directory: only a plain
// file goes, with its size; a folder, a link (and what it points to) and a missing name stay.
TEST(Files, RemovePlainFileRemovesOnlyAPlainFile) {
    enginetest::TempDir dir;
    const std::string file = dir / "a.ab", folder = dir / "folder", link = dir / "link",
                      target = dir / "target";
    ASSERT_TRUE(WriteFileAtomic(file, std::string_view("12345")));
    ASSERT_TRUE(WriteFileAtomic(target, std::string_view("kept")));
    fs::create_directories(folder);
    fs::create_symlink(target, link);
    struct Case {
        std::string path;
        bool removed;
        uint64_t bytes;
    };
    for (const Case& c : std::vector<Case>{{file, true, 5},
                                           {folder, false, 0},
                                           {link, false, 0},
                                           {dir / "missing", false, 0}}) {
        uint64_t bytes = 0;
        std::string error;
        EXPECT_EQ(RemovePlainFile(c.path, &bytes, &error), c.removed) << c.path;
        EXPECT_EQ(bytes, c.bytes) << c.path;
        EXPECT_EQ(error, "") << c.path;
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFileText(target), "kept");
}

TEST(Files, RemoveFileIsDoneWhenNothingIsThereAndNamesWhyItCannot) {
    enginetest::TempDir dir;
    const std::string file = dir / "a.ab", full = dir / "full";
    ASSERT_TRUE(WriteFileAtomic(file, std::string_view("x")));
    ASSERT_TRUE(WriteFileAtomic(full + "/inside", std::string_view("x")));
    std::string error;
    EXPECT_TRUE(RemoveFile(file, &error));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(RemoveFile(file, &error));  // already gone
    EXPECT_EQ(error, "");
    EXPECT_FALSE(RemoveFile(full, &error));  // a folder that is not empty
    EXPECT_NE(error, "");
    EXPECT_TRUE(fs::exists(full + "/inside"));
}

TEST(IsSafeRelativePath, Table) {
    struct Row {
        std::string path;
        bool safe;
    };
    // Dots matter only when they make up a whole part, so "..c" and "d.." pass while "a/.." does
    // not. A drive prefix counts only at the start: "C:x" is refused, "a/C:b" is not. The string
    // with a zero byte is built with its length, because otherwise it would end at the zero and
    // test plain "a".
    const std::vector<Row> rows = {
        {"a", true},           {"AppRes/Entry/entry.unity3d", true},
        {"a.b/..c/d..", true}, {"dir/.hidden", true},
        {"", false},           {"/etc/passwd", false},
        {"..", false},         {"../x", false},
        {"a/../b", false},     {"a/..", false},
        {".", false},          {"./a", false},
        {"a/./b", false},      {"a//b", false},
        {"a/", false},         {"a\\b", false},
        {"..\\x", false},      {std::string("a\0b", 3), false},
        {"C:", false},         {"c:/x", false},
        {"C:x", false},        {"a/C:b", true},
    };
    for (const auto& row : rows) EXPECT_EQ(IsSafeRelativePath(row.path), row.safe) << row.path;
}

}  // namespace
