// The comparison of stored copies as a unit, with real files digested on the hashing pool:
// what it fetches and records from the lists and the copies on disk, and the record of
// what it found good (within the call for a few copies, across frames for many).
#include <gtest/gtest.h>

#include "platform/engine/FileFlusher.h"
#include "versioning/CopyCheck.h"
#include "versioning/StepWorld.h"

namespace {

using versiontest::ListText;
using versiontest::Md5Hex;
using versiontest::ReadFile;
using versiontest::WriteFile;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class CopyCheckTest : public versiontest::StepWorld {
protected:
    void SetUp() override {
        StepWorld::SetUp();
        copies.emplace(*context, *lists, downloaded, flusher);
    }
    void TearDown() override {
        copies.reset();
        StepWorld::TearDown();
    }
    // Reads the server list `server` (1.0.3), the package list (1.0.2) and the downloaded
    // list, then compares.
    void Compare(const ListText& server, const ListText& packageList, bool unvouchedOnly = false) {
        fake->On(std::string(versiontest::kStepBase) + "Version.txt",
                 plat::http::FakeTransport::Reply::Ok(server.Text()));
        WritePackageList(packageList.Text());
        ReadLists();
        ASSERT_EQ(reads, 1);
        copies->Start(unvouchedOnly, [this] { ++compared; });
        for (int i = 0; i < 10 && compared == 0; ++i) Tick();
        ASSERT_EQ(compared, 1);
    }
    static std::vector<std::string> Paths(const std::vector<Game::ResItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(*i.res_path);
        return out;
    }

    plat::engine::FileFlusher flusher;
    std::optional<Game::CopyCheck> copies;
    int compared = 0;
};

TEST_F(CopyCheckTest, TheCopiesOnDiskDecideWhatIsFetchedAndWhatIsRecorded) {
    const std::string good = Md5Hex("good"), bad = Md5Hex("bad"), none = Md5Hex("none"),
                      pkg = Md5Hex("pkg");
    WriteFile(dataDir / "good.ab", "good");           // right bytes, not listed yet
    WriteFile(dataDir / "d/bad.ab", "torn");          // wrong bytes
    WriteFile(dataDir / "pkg.ab", "older download");  // the package serves it now
    WriteDownloadedList(ListText{"1.0.2", {{"pkg.ab", Md5Hex("older download")}}}.Text());
    Compare(ListText{"1.0.3",
                     {{"good.ab", good}, {"d/bad.ab", bad}, {"none.ab", none}, {"pkg.ab", pkg}}},
            ListText{"1.0.2", {{"pkg.ab", pkg}}});
    EXPECT_EQ(Paths(copies->toFetch()), (std::vector<std::string>{"d/bad.ab", "none.ab"}));
    EXPECT_EQ(Table(downloaded), (Pairs{{"good.ab", good}}));
    EXPECT_EQ(copies->recorded(), std::vector<std::string>{(dataDir / "good.ab").string()});
    EXPECT_FALSE(log->ContainsSubstring("Read stored copy"));
    EXPECT_EQ(context->watched,
              (std::vector<std::string>{"the fetch of http://cdn.test/res/Version.txt",
                                        "the read of the package list",
                                        "the digest of the stored copies"}));
}

TEST_F(CopyCheckTest, AFullComparisonThatFetchesNothingListsTheReleaseAtOnce) {
    const std::string a = Md5Hex("a");
    WriteFile(dataDir / "a.ab", "a");
    WriteDownloadedList(ListText{"1.0.2", {{"gone.ab", Md5Hex("gone")}}}.Text());
    Compare(ListText{"1.0.3", {{"a.ab", a}}}, ListText{"1.0.2", {}});
    ASSERT_TRUE(copies->toFetch().empty());
    std::optional<bool> released;
    copies->Record(true, [&](bool r) { released = r; });
    EXPECT_EQ(released, true);  // within the call: one copy is flushed in the frame
    const std::string list = ListText{"1.0.3", {{"a.ab", a}}}.Text();
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), list);
    EXPECT_TRUE(copies->recorded().empty());

    // Nothing newly recorded: nothing to list, and nothing is released.
    released.reset();
    copies->Record(true, [&](bool r) { released = r; });
    EXPECT_EQ(released, false);
}

TEST_F(CopyCheckTest, ManyRecordedCopiesAreFlushedAcrossFramesBeforeTheListNamesThem) {
    ListText server{"1.0.3", {}};
    for (size_t i = 0; i <= Game::CopyCheck::kCopiesFlushedInFrame; ++i) {
        const std::string path = "c" + std::to_string(i) + ".ab";
        WriteFile(dataDir / path, path);
        server.entries.emplace_back(path, Md5Hex(path));
    }
    WriteDownloadedList(ListText{"1.0.3", {}}.Text());
    Compare(server, ListText{"1.0.2", {}}, /*unvouchedOnly=*/true);
    ASSERT_EQ(copies->recorded().size(), Game::CopyCheck::kCopiesFlushedInFrame + 1);
    std::optional<bool> released;
    copies->Record(false, [&](bool r) { released = r; });
    for (int i = 0; i < 10 && !released; ++i) Tick();
    EXPECT_EQ(released, false);  // an unvouched-only comparison keeps the list's own version
    // Flushed on the flusher's threads, by a task that may wait across frames.
    EXPECT_EQ(context->watched.back(), "the flush of the copies the comparison recorded");
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), server.Text());
}

}  // namespace
