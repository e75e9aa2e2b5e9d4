// The removal of copies no list names any more, as a unit on real files: only the plain
// files of paths an update list named and nothing names now leave, off the main thread,
// with one line of what was freed.
#include <gtest/gtest.h>

#include "versioning/ObsoleteCopies.h"
#include "versioning/StepWorld.h"

namespace {

using versiontest::ListText;
using versiontest::Md5Hex;
using versiontest::WriteFile;
namespace fs = std::filesystem;

class ObsoleteCopiesTest : public versiontest::StepWorld {};

TEST_F(ObsoleteCopiesTest, OnlyPlainFilesOfPathsNothingNamesNowLeave) {
    const std::string x = Md5Hex("x");
    // The downloaded list as read names old.ab, dir.ab, link.ab, kept.ab and level.ab; the
    // package list pkg-old.ab; the server list new.ab.
    WriteDownloadedList(ListText{
        "1.0.2", {{"old.ab", x}, {"dir.ab", x}, {"link.ab", x}, {"kept.ab", x}, {"level.ab", x}}}
                            .Text());
    WritePackageList(ListText{"1.0.1", {{"pkg-old.ab", x}}}.Text());
    fake->On(std::string(versiontest::kStepBase) + "Version.txt",
             plat::http::FakeTransport::Reply::Ok(ListText{"1.0.3", {{"new.ab", x}}}.Text()));
    ReadLists();
    ASSERT_EQ(reads, 1);
    WriteFile(dataDir / "old.ab", "12345");
    WriteFile(dataDir / "pkg-old.ab", "123");
    fs::create_directories(dataDir / "dir.ab");
    WriteFile(tmp.path() / "outside.ab", "not ours");
    fs::create_symlink(tmp.path() / "outside.ab", dataDir / "link.ab");
    WriteFile(dataDir / "kept.ab", "still listed");
    WriteFile(dataDir / "level.ab", "the on-demand list's");
    WriteFile(dataDir / "new.ab", "stored but not listed yet");
    WriteFile(dataDir / "game-own.dat", "no list names it");
    // What the downloaded list names now.
    downloaded.Clear();
    downloaded.Set("kept.ab", x);

    Game::ObsoleteCopies obsolete(*context);
    obsolete.Remove(*lists, downloaded, [](const std::string& path) { return path == "level.ab"; });
    // The report follows in a later frame, once the removal's thread is done.
    ASSERT_TRUE(TickUntil([&] { return log->ContainsSubstring("copies that no list names"); }));

    EXPECT_FALSE(fs::exists(dataDir / "old.ab"));
    EXPECT_FALSE(fs::exists(dataDir / "pkg-old.ab"));
    EXPECT_FALSE(fs::exists(dataDir / "new.ab"));  // the server list named it; no list does now
    EXPECT_TRUE(fs::is_directory(dataDir / "dir.ab"));
    EXPECT_TRUE(fs::is_symlink(dataDir / "link.ab"));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside.ab"));
    EXPECT_TRUE(fs::exists(dataDir / "kept.ab"));
    EXPECT_TRUE(fs::exists(dataDir / "level.ab"));
    EXPECT_TRUE(fs::exists(dataDir / "game-own.dat"));
    EXPECT_TRUE(log->Contains(
        "Removed 3 downloaded copies that no list names any more: " +
        std::to_string(5 + 3 + std::string("stored but not listed yet").size()) + " bytes freed"));
}

}  // namespace
