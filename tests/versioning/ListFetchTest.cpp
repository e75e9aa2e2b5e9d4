// The lists of the check as a unit, on the scripted transport with a real zip package and
// a real persistent directory: the three lists read into their tables, the kept server list
// asked for with its validator, each failure handed on as one value, and the version floor.
#include <gtest/gtest.h>

#include "versioning/StepWorld.h"

namespace {

using Game::FailureKind;
using Game::ListFetch;
using Game::Step;
using Game::StepFailure;
using plat::http::FakeTransport;
using versiontest::ListText;
using versiontest::Md5Hex;

constexpr const char* kBase = versiontest::kStepBase;

class ListFetchTest : public versiontest::StepWorld {
protected:
    // Adds one scripted answer for the URL of the server list. Calls queue up in order, so a test
    // that reads twice can script a first reply and then a different one.
    void ServeServerList(FakeTransport::Reply reply) {
        fake->On(std::string(kBase) + "Version.txt", std::move(reply));
    }
    void Read() { ReadLists(); }
};

TEST_F(ListFetchTest, TheThreeListsAreReadIntoTheirTablesOnce) {
    const std::string a = Md5Hex("a"), b = Md5Hex("b"), old = Md5Hex("old");
    ServeServerList(
        FakeTransport::Reply::Ok(ListText{"1.0.4", {{"a.ab", a}, {"d/b.ab", b}}}.Text()));
    WritePackageList(ListText{"1.0.2", {{"a.ab", a}}}.Text());
    // The two entries cover different cases: d/b.ab is on the server list too but with another
    // digest, while gone.ab is not on it at all. The trimming further down must treat them
    // differently.
    WriteDownloadedList(ListText{"1.0.3", {{"d/b.ab", old}, {"gone.ab", old}}}.Text());
    Read();
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(context->failures.empty());
    ASSERT_EQ(lists->listFile().size(), 2u);
    EXPECT_EQ(lists->listFile()[1].res_url, std::string(kBase) + "d/b.ab");
    EXPECT_EQ(lists->serverVersion(), "1.0.4");
    EXPECT_EQ(lists->packageVersion(), "1.0.2");
    EXPECT_EQ(lists->downloadedVersion(), "1.0.3");
    // The list version follows the downloaded list alone: 1.0.3 here, 1.0.4 after the write below,
    // and none after the delete, although the package list still says 1.0.2.
    EXPECT_EQ(lists->listVersion(), "1.0.3");
    EXPECT_EQ(Table(package), (std::vector<std::pair<std::string, std::string>>{{"a.ab", a}}));
    EXPECT_EQ(Table(downloaded), (std::vector<std::pair<std::string, std::string>>{
                                     {"d/b.ab", old}, {"gone.ab", old}}));
    EXPECT_EQ(lists->listedAtRead(), (std::vector<std::string>{"d/b.ab", "gone.ab"}));
    EXPECT_EQ(context->bars, (std::vector<float>{0.23f, 0.28f, 0.33f}));
    EXPECT_FALSE(lists->ServesSignedRelease());  // no list key in this build's settings

    // Once the release is complete, a path it no longer names leaves the downloaded table,
    // and the table is what the list write puts on disk.
    lists->KeepOnlyTheRelease();
    std::string error;
    ASSERT_TRUE(lists->WriteDownloadedList("1.0.4", &error)) << error;
    // Trimming goes by path and not by digest: d/b.ab stays with its old digest because the
    // release names that path. a.ab is not added, since it was never in the downloaded table.
    const std::string written = ListText{"1.0.4", {{"d/b.ab", old}}}.Text();
    EXPECT_EQ(versiontest::ReadFile(dataDir / "version.txt"), written);
    EXPECT_EQ(lists->listVersion(), "1.0.4");
    ASSERT_TRUE(lists->DeleteDownloadedList(&error)) << error;
    EXPECT_FALSE(DownloadedListExists());
    EXPECT_EQ(lists->listVersion(), std::nullopt);
}

TEST_F(ListFetchTest, AnUnchangedServerListIsTheKeptCopy) {
    const std::string text = ListText{"1.0.3", {{"a.ab", Md5Hex("a")}}}.Text();
    FakeTransport::Reply first = FakeTransport::Reply::Ok(text);
    // The quotes are part of an ETag, so the second request must send them back along with v1.
    first.headers = {{"ETag", "\"v1\""}};
    ServeServerList(first);
    // This reply carries no list, so the version and the single entry checked at the end can only
    // come from what the first read kept.
    ServeServerList(FakeTransport::Reply::Status(304));
    Read();
    ASSERT_EQ(reads, 1);
    Read();
    // Still 1 after the second pass: the count is for one Read, not a running total.
    ASSERT_EQ(reads, 1);
    ASSERT_TRUE(context->failures.empty());
    // The transport also records other requests, so only those for the list are compared. The
    // first has no validator because nothing was kept yet; the second has the ETag of the first
    // reply.
    const auto& sent = fake->sent();
    std::vector<std::optional<std::string>> validators;
    for (const auto& s : sent)
        if (s.url == std::string(kBase) + "Version.txt")
            validators.push_back(s.HeaderValue("If-None-Match"));
    EXPECT_EQ(validators, (std::vector<std::optional<std::string>>{std::nullopt, "\"v1\""}));
    EXPECT_EQ(lists->serverVersion(), "1.0.3");
    EXPECT_EQ(lists->listFile().size(), 1u);
    EXPECT_TRUE(log->Contains("The server list is unchanged (304): the kept copy is used"));
}

struct FailureRow {
    std::string name;
    FakeTransport::Reply serverList;
    std::string packageList;
    FailureKind kind;
    std::string linePrefix;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of FailureRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.name;
}

class ListFetchFailure : public ListFetchTest, public testing::WithParamInterface<FailureRow> {};

TEST_P(ListFetchFailure, IsOneValueOfTheListsStepAndNothingIsHandedOn) {
    const FailureRow& row = GetParam();
    ServeServerList(row.serverList);
    WritePackageList(row.packageList);
    Read();
    // The callback for finished lists must not run at all; the single failure is the only result.
    EXPECT_EQ(reads, 0);
    ASSERT_EQ(context->failures.size(), 1u);
    const StepFailure& f = context->failures[0];
    EXPECT_EQ(f.step, Step::Lists);
    EXPECT_EQ(f.halt, StepFailure::Halt::Panel);
    // A starts-with test: rfind from position 0 can match only at 0 and gives npos otherwise.
    EXPECT_EQ(f.line.rfind(row.linePrefix, 0), 0u) << f.line;
    ASSERT_TRUE(f.cause);
    EXPECT_EQ(f.cause->kind, row.kind) << f.cause->detail;
}

// Each row breaks one input and leaves the other good, so the expected kind shows which side was
// blamed. The same defect, a second line without a comma, is ServerContent in the server list and
// Package in the package list.
std::vector<FailureRow> FailureRows() {
    const std::string good = ListText{"1.0.3", {{"a.ab", Md5Hex("a")}}}.Text();
    const std::string package = ListText{"1.0.2", {}}.Text();
    return {
        {"ServerListNotFound", FakeTransport::Reply::Status(404), package, FailureKind::HttpStatus,
         "Connect Error:"},
        {"ServerUnreachable", FakeTransport::Reply::ConnectionFailure("no route"), package,
         FailureKind::Network, "Connect Error:no route"},
        {"ServerListLineWithoutComma", FakeTransport::Reply::Ok("version,1.0.3\nbroken\n"), package,
         FailureKind::ServerContent, "ReadResFiles Error: http://cdn.test/res/Version.txt "},
        {"PackageListMalformed", FakeTransport::Reply::Ok(good), "version,1.0.2\nbad\n",
         FailureKind::Package, "ReadFileFromAndroid Error: "},
    };
}

// The row name becomes part of the test name, so names must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, ListFetchFailure, testing::ValuesIn(FailureRows()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ListFetchTest, ListsOfAnEarlierCheckAreNotHandedOn) {
    ServeServerList(FakeTransport::Reply::Ok(ListText{"1.0.3", {}}.Text()));
    // Started directly and not through Read, because the check has to be superseded between the
    // start and the answer. A Live() taken before NewCheck remembers 0, the counter is then 1, and
    // it returns false.
    lists->Start([this] { ++reads; });
    context->NewCheck();
    Tick(6);
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(context->failures.empty());
}

struct FloorRow {
    std::string name;
    std::optional<std::string> floorFile;  // on disk before
    std::string server, package;
    std::optional<std::string> downloaded;
    bool refused;
    std::optional<std::string> floorAfter;  // on disk after (absent: no file)
};

TEST_F(ListFetchTest, TheVersionFloor) {
    // The third and fourth rows differ in what is installed. Server 1.0.5 is under the floor 1.0.6
    // with only 1.0.2 installed, so it is refused. Server 1.0.1 is under the installed 1.0.3 with
    // no floor on disk, so it is neither refused nor written as a floor.
    const std::vector<FloorRow> rows = {
        {"AHigherServerListRaisesIt", std::nullopt, "1.0.5", "1.0.2", std::nullopt, false,
         "1.0.5\n"},
        {"AnEqualOneLeavesIt", "1.0.5\n", "1.0.5", "1.0.2", std::nullopt, false, "1.0.5\n"},
        {"BelowItWhileThatReleaseIsNotInstalledIsRefused", "1.0.6\n", "1.0.5", "1.0.2",
         std::nullopt, true, "1.0.6\n"},
        {"BelowTheInstalledReleaseFetchesNothingAndWritesNothing", std::nullopt, "1.0.1", "1.0.2",
         "1.0.3", false, std::nullopt},
        {"AnUnreadableFloorIsRewritten", "soon\n", "1.0.3", "1.0.2", std::nullopt, false,
         "1.0.3\n"},
    };
    const auto floorPath = dataDir / "version-floor.txt";
    for (const FloorRow& row : rows) {
        // All rows share one directory, so the floor and the downloaded list of the row before
        // must go first, or they would decide this row's outcome.
        std::filesystem::remove(floorPath);
        std::filesystem::remove(dataDir / "version.txt");
        if (row.floorFile) versiontest::WriteFile(floorPath, *row.floorFile);
        if (row.downloaded) WriteDownloadedList(ListText{*row.downloaded, {}}.Text());
        // A base of its own: the fake keeps the last reply of a URL for every later request.
        Game::GameDefine::ResURL = std::string(kBase) + row.name + "/";
        fake->On(Game::GameDefine::ResURL + "Version.txt",
                 FakeTransport::Reply::Ok(ListText{row.server, {}}.Text()));
        WritePackageList(ListText{row.package, {}}.Text());
        context->failures.clear();
        Read();
        // Reading succeeds even in the refused row: the refusal is the return value of
        // KeepVersionFloor, which needs the lists read first.
        ASSERT_EQ(reads, 1) << row.name;
        const std::optional<StepFailure> f = lists->KeepVersionFloor();
        EXPECT_EQ(f.has_value(), row.refused) << row.name;
        if (f) {
            EXPECT_EQ(f->step, Step::Lists);
            // The last character of the floor file is its line feed, so "1.0.6\n" is quoted as
            // 1.0.6. The dereference relies on a refused row having a floor file.
            EXPECT_EQ(f->line,
                      Game::GameDefine::ResURL + "Version.txt: version " + row.server +
                          " is below " + row.floorFile->substr(0, row.floorFile->size() - 1) +
                          ", the highest release this install accepted; the list is not used");
            ASSERT_TRUE(f->cause);
            EXPECT_EQ(f->cause->detail, f->line);
        }
        if (row.floorAfter)
            EXPECT_EQ(versiontest::ReadFile(floorPath), *row.floorAfter) << row.name;
        else
            EXPECT_FALSE(std::filesystem::exists(floorPath)) << row.name;
    }
    // This line comes from the row whose floor file says "soon": an unreadable floor is logged and
    // replaced, and does not stop the check.
    EXPECT_TRUE(log->ContainsSubstring("Read version floor error: "));
}

}  // namespace
