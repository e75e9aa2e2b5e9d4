// The version check and the update download over libcurl against the reference
// server on 127.0.0.1, with a real zip package and real files. The Java side is
// scripted here (the server is told not to check its proof value); the suite on
// the real JVM covers the enciphered answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>

#include "net/GameTools.h"
#include "net/NetUrl.h"
#include "packer/ListSigner.h"
#include "platform/engine/Files.h"
#include "platform/engine/ListStatement.h"
#include "platform/http/BodyFile.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/RawServer.h"
#include "platform/testing/ServerProcess.h"
#include "versioning/KeptServerList.h"
#include "versioning/LaunchFailure.h"
#include "versioning/VersionWorld.h"

namespace {

namespace fs = std::filesystem;
using plat::http::ServerProcess;
using versiontest::ListText;
using versiontest::Md5Hex;
using versiontest::ReadFile;
using versiontest::WriteFile;

class VersionServerTest : public versiontest::VersionWorld {
protected:
    void SetUp() override {
        // The base must run first because releaseDir is placed under its tmp path. The bars are
        // cleared last, so that a test sees nothing left over from the setup tick.
        VersionWorld::SetUp();
        releaseDir = tmp.path() / "release";
        fs::create_directories(releaseDir);
        StartFakeBridge();
        RegisterController();
        Tick();
        bars.clear();
    }
    void TearDown() override {
        // The server goes before the world does, since the directory it serves lies under the
        // world's tmp path.
        server.reset();
        VersionWorld::TearDown();
    }

    void StartServer(std::vector<std::string> extra = {}) {
        ServerProcess::Options o;
        o.args = {"--release", releaseDir.string(), "--no-ngister-check", "--quiet"};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        server = std::make_unique<ServerProcess>(o);
        Game::GameDefine::OverrideServerUrls(server->baseUrl(), server->baseUrl() + "/test");
    }

    // A release at 1.0.3: a.ab as packaged, b.ab changed, ui/c.ab new; the package at 1.0.2.
    void PublishRelease() {
        Publish({{"a.ab", "a-1"}, {"b.ab", "b-2"}, {"ui/c.ab", "c-1"}});
        WritePackageList(
            ListText{"1.0.2", {{"a.ab", Md5Hex("a-1")}, {"b.ab", Md5Hex("b-1")}}}.Text());
    }
    // Each md5 is computed from the bytes just written, so list and files agree. Earlier files and
    // an existing Version.txt.sig are left in place, which matters to tests that publish twice.
    void Publish(const std::vector<std::pair<std::string, std::string>>& files,
                 std::string version = "1.0.3") {
        ListText list{version, {}};
        for (const auto& [path, bytes] : files) {
            WriteFile(releaseDir / path, bytes);
            list.entries.emplace_back(path, Md5Hex(bytes));
        }
        WriteFile(releaseDir / "Version.txt", list.Text());
    }

    std::optional<bool> Check(Game::VersionMgr& m) {
        std::optional<bool> result;
        m.StartCheckVersion([&](bool r) { result = r; });
        TickUntil([&] { return result.has_value() || PanelShown(); });
        return result;
    }
    // Starts the download and waits for its first request (it waits for the sizes, which may
    // still be on their way when the check ends); `ended` is set once it ends.
    bool BeginDownload(Game::VersionMgr& m, bool& ended) {
        log->Clear();
        m.DownLoadFiles({}, [&ended] { ended = true; });
        return TickUntil([&] {
            return log->ContainsSubstring("Begin download update files") || PanelShown();
        });
    }
    bool Download(Game::VersionMgr& m) {
        bool ended = false;
        m.DownLoadFiles({}, [&] { ended = true; });
        return TickUntil([&] { return ended || PanelShown(); }) && ended;
    }

    fs::path releaseDir;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(VersionServerTest, FirstLaunchFetchesTheChangedFilesAndTheNextLaunchNothing) {
    PublishRelease();
    StartServer();
    auto& m = NewManager();
    ASSERT_EQ(Check(m), true);
    EXPECT_EQ(Game::GameDefine::ResURL, server->contentBase());
    // a.ab has the same md5 in both lists and is left out. b.ab differs (b-1 against b-2) and
    // ui/c.ab has no packaged row, so both are due.
    EXPECT_EQ(Paths(m.listNeedUpdate()), (std::vector<std::string>{"b.ab", "ui/c.ab"}));
    ASSERT_TRUE(Download(m));
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b-2");
    EXPECT_EQ(ReadFile(dataDir / "ui/c.ab"), "c-1");
    EXPECT_FALSE(fs::exists(dataDir / "a.ab"));
    // The stored list names only what was downloaded, under the server's version. The unchanged
    // a.ab is neither copied into dataDir nor listed.
    EXPECT_EQ(ReadFile(dataDir / "version.txt"),
              "version,1.0.3\nb.ab," + Md5Hex("b-2") + "\nui/c.ab," + Md5Hex("c-1") + "\n");
    auto stats = server->Stats();
    EXPECT_EQ(stats.accepted, 1u);
    EXPECT_EQ(stats.Count("/res/a.ab"), 0u);
    EXPECT_EQ(stats.Count("/res/b.ab"), 1u);
    EXPECT_EQ(stats.Count("/res/ui/c.ab"), 1u);

    // The next launch: the downloads are current, nothing is compared or fetched.
    auto& next = NewManager();
    // False means there is nothing to update. The launch still costs one query and one list fetch,
    // hence the totals of 2 below, while b.ab stays at one request.
    ASSERT_EQ(Check(next), false);
    EXPECT_TRUE(next.CheckFileIsInVersionFile("b.ab"));
    EXPECT_FALSE(next.CheckFileIsInVersionFile("a.ab"));
    auto after = server->Stats();
    EXPECT_EQ(after.accepted, 2u);
    EXPECT_EQ(after.Count("/res/b.ab"), 1u);
    EXPECT_EQ(after.Count("/res/Version.txt"), 2u);
}

TEST(KeptServerListTest, TheKeptFileHoldsUrlValidatorAndBytesOrNothing) {
    Game::KeptServerList k{"http://h/res/Version.txt", "\"5-abc\"", "version,1.0.3\r\na.ab,x\n"};
    auto back = Game::KeptServerList::Parse(k.Serialize());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->url, k.url);
    EXPECT_EQ(back->etag, k.etag);
    EXPECT_EQ(back->text, k.text);  // byte for byte: its signature is checked again
    for (std::string bad : {std::string(""), std::string("version,1.0.3\n"),
                            std::string("kept-list 2\nu\ne\nt"), std::string("kept-list 1\nu\n"),
                            std::string("kept-list 1\n\ne\nt"), std::string("kept-list 1\nu\n\nt")})
        EXPECT_FALSE(Game::KeptServerList::Parse(bad)) << bad;
}

// An unchanged server list costs a 304 at the next launch: the kept copy is used, with
// the same decisions; a changed one is fetched whole and kept in its place.
TEST_F(VersionServerTest, AnUnchangedServerListIsAnswered304AndTheKeptCopyUsed) {
    PublishRelease();
    StartServer();
    auto& first = NewManager();
    ASSERT_EQ(Check(first), true);
    ASSERT_TRUE(Download(first));
    auto kept = Game::KeptServerList::Load();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, ReadFile(releaseDir / "Version.txt"));

    log->Clear();
    auto& second = NewManager();
    ASSERT_EQ(Check(second), false);
    EXPECT_TRUE(log->ContainsSubstring("The server list is unchanged (304): the kept copy is used"));
    EXPECT_TRUE(second.CheckFileIsInVersionFile("b.ab"));

    Publish({{"a.ab", "a-1"}, {"b.ab", "b-3"}, {"ui/c.ab", "c-1"}}, "1.0.4");
    log->Clear();
    auto& third = NewManager();
    ASSERT_EQ(Check(third), true);
    EXPECT_FALSE(log->ContainsSubstring("unchanged (304)"));
    EXPECT_EQ(Paths(third.listNeedUpdate()), (std::vector<std::string>{"b.ab"}));
    EXPECT_EQ(Game::KeptServerList::Load()->text, ReadFile(releaseDir / "Version.txt"));
}

TEST_F(VersionServerTest, AServerGoneBackToAnOlderReleaseLeavesTheDownloadedReleaseWhole) {
    // 1.0.3 changes b.ab and adds ui/c.ab and a manifest; 1.0.4 drops ui/c.ab, changes
    // b.ab again and goes back to the packaged manifest.
    WritePackageList(ListText{"1.0.2",
                              {{"Android", Md5Hex("m-1")}, {"a.ab", Md5Hex("a-1")}, {"b.ab", Md5Hex("b-1")}}}
                         .Text());
    Publish({{"Android", "m-1"}, {"a.ab", "a-1"}, {"b.ab", "b-4"}}, "1.0.4");
    StartServer();
    auto& first = NewManager();
    ASSERT_EQ(Check(first), true);
    ASSERT_TRUE(Download(first));
    const std::string release4 = "version,1.0.4\nb.ab," + Md5Hex("b-4") + "\n";
    ASSERT_EQ(ReadFile(dataDir / "version.txt"), release4);

    // The server goes back to 1.0.3.
    Publish({{"Android", "m-3"}, {"a.ab", "a-1"}, {"b.ab", "b-2"}, {"ui/c.ab", "c-1"}});
    server->ResetStats();
    log->Clear();
    auto& next = NewManager();
    ASSERT_EQ(Check(next), false);
    EXPECT_TRUE(next.listNeedUpdate().empty());
    EXPECT_EQ(Table(next.dicDownLoadLocalPath),
              (std::vector<std::pair<std::string, std::string>>{{"b.ab", Md5Hex("b-4")}}));
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), release4);
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b-4");
    EXPECT_FALSE(fs::exists(dataDir / "ui/c.ab"));
    EXPECT_FALSE(fs::exists(dataDir / "Android"));
    for (const char* file : {"/res/Android", "/res/b.ab", "/res/ui/c.ab"})
        EXPECT_EQ(server->Stats().Count(file), 0u) << file;
    EXPECT_FALSE(log->ContainsSubstring("listNeedUpdate Count:"));
    EXPECT_EQ(log->Count("The server offers an older release (1.0.3) than the "
                                  "downloaded one (1.0.4); the downloaded release stays in use"),
              1u);
}

TEST_F(VersionServerTest, CopiesThatLeaveTheReleaseLeaveThePersistentDirectory) {
    PublishRelease();
    Publish({{"a.ab", "a-1"}, {"b.ab", "b-2"}, {"ui/c.ab", "c-1"}, {"d.ab", "d-1"}});
    StartServer();
    auto& first = NewManager();
    ASSERT_EQ(Check(first), true);
    ASSERT_TRUE(Download(first));
    // Files no update list names: the game's own, the Java side's, an on-demand copy.
    const std::vector<std::string> others = {"saves/slot1.dat", "analytics.jsonl",
                                             "levelres/chest.prefab"};
    for (const auto& f : others) WriteFile(dataDir / f, "kept");
    auto removed = [&] { return log->ContainsSubstring("no list names any more"); };

    // 1.0.4 drops ui/c.ab and goes back to the packaged b.ab.
    Publish({{"a.ab", "a-1"}, {"b.ab", "b-1"}, {"d.ab", "d-1"}, {"e.ab", "e-1"}}, "1.0.4");
    log->Clear();
    auto& second = NewManager();
    ASSERT_EQ(Check(second), true);
    ASSERT_TRUE(Download(second));
    ASSERT_TRUE(TickUntil(removed));
    EXPECT_EQ(log->Count("Removed 2 downloaded copies that no list names any more: 6 bytes freed"),
              1u);
    EXPECT_FALSE(fs::exists(dataDir / "ui/c.ab"));
    EXPECT_FALSE(fs::exists(dataDir / "b.ab"));
    EXPECT_FALSE(second.CheckFileIsInVersionFile("b.ab"));
    EXPECT_EQ(ReadFile(dataDir / "d.ab"), "d-1");
    EXPECT_EQ(ReadFile(dataDir / "e.ab"), "e-1");
    for (const auto& f : others) EXPECT_EQ(ReadFile(dataDir / f), "kept") << f;

    // An app upgrade to the same version: its package holds the release, the downloaded
    // list goes and so do its copies, but the on-demand list's.
    WritePackageList(ListText{"1.0.4",
                              {{"a.ab", Md5Hex("a-1")}, {"b.ab", Md5Hex("b-1")},
                               {"d.ab", Md5Hex("d-1")}, {"e.ab", Md5Hex("e-1")}}}
                         .Text());
    Game::VersionMgr::OnDemandListHook() = [](const std::string& path) { return path == "d.ab"; };
    log->Clear();
    auto& third = NewManager();
    ASSERT_EQ(Check(third), false);
    ASSERT_TRUE(TickUntil(removed));
    EXPECT_EQ(log->Count("Removed 1 downloaded copies that no list names any more: 3 bytes freed"),
              1u);
    EXPECT_FALSE(DownloadedListExists());
    EXPECT_FALSE(fs::exists(dataDir / "e.ab"));
    EXPECT_EQ(ReadFile(dataDir / "d.ab"), "d-1");
    for (const auto& f : others) EXPECT_EQ(ReadFile(dataDir / f), "kept") << f;
}

TEST_F(VersionServerTest, AReleaseBelowTheHighestThisInstallAcceptedIsRefused) {
    WritePackageList(ListText{"1.0.2", {{"b.ab", Md5Hex("b-1")}}}.Text());
    Publish({{"b.ab", "b-4"}}, "1.0.4");
    StartServer();
    auto& first = NewManager();
    ASSERT_EQ(Check(first), true);
    EXPECT_EQ(ReadFile(dataDir / "version-floor.txt"), "1.0.4\n");
    // The download never ran (cut short, or the app was closed): the server, or someone
    // in its place, now offers the older 1.0.3.
    Publish({{"b.ab", "b-2"}});
    server->ResetStats();
    Game::LaunchFailures::Clear();
    auto& second = NewManager();
    EXPECT_EQ(Check(second), std::nullopt);
    EXPECT_TRUE(PanelShown());
    ASSERT_TRUE(Game::LaunchFailures::Current());
    EXPECT_THAT(Game::LaunchFailures::Current()->Line(),
                ::testing::HasSubstr("Version.txt: version 1.0.3 is below 1.0.4, the highest "
                                     "release this install accepted; the list is not used"));
    EXPECT_TRUE(second.listNeedUpdate().empty());
    EXPECT_EQ(server->Stats().Count("/res/b.ab"), 0u);

    // 1.0.4 again: it is fetched and installed; an older list then fetches nothing and
    // the installed release stays in use.
    Publish({{"b.ab", "b-4"}}, "1.0.4");
    netError->SetActive(false);
    auto& third = NewManager();
    ASSERT_EQ(Check(third), true);
    ASSERT_TRUE(Download(third));
    Publish({{"b.ab", "b-2"}});
    auto& fourth = NewManager();
    EXPECT_EQ(Check(fourth), false);
    EXPECT_FALSE(PanelShown());
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b-4");
    EXPECT_EQ(ReadFile(dataDir / "version-floor.txt"), "1.0.4\n");
}

// The sizes the packer writes beside the list: what the update costs is known before
// its first request, and an update the persistent folder cannot hold never starts.
class UpdateCostTest : public VersionServerTest {
protected:
    void SetUp() override {
        VersionServerTest::SetUp();
        PublishRelease();
        // b.ab and ui/c.ab are fetched: 3 + 3 bytes, and a made-up size for a.ab.
        WriteFile(releaseDir / "Version.txt.sizes", "version,1.0.3\na.ab,3\nb.ab,3000000\nui/c.ab,2000000\n");
    }
    void TearDown() override {
        plat::engine::SetFreeBytesForTests({});
        VersionServerTest::TearDown();
    }
};

TEST_F(UpdateCostTest, TheTotalIsKnownBeforeTheFirstRequest) {
    StartServer();
    // The answers are held until the figures are read (clearing the faults lets them go).
    for (const char* path : {"/res/b.ab", "/res/ui/c.ab"})
        server->AddFault(std::string(R"({"path":")") + path +
                         R"(","kind":"stall","count":1,"seconds":600})");
    auto& m = NewManager();
    ASSERT_EQ(Check(m), true);
    bool ended = false;
    ASSERT_TRUE(BeginDownload(m, ended));
    // Started, nothing answered yet: the total is the listed sizes of the two files.
    EXPECT_EQ(m.downloadBytes().known, 5000000);
    EXPECT_EQ(m.downloadBytes().done, 0);
    server->ClearFaults();
    ASSERT_TRUE(TickUntil([&] { return ended || PanelShown(); }) && ended);
}

TEST_F(UpdateCostTest, AnUpdateWithoutRoomStopsBeforeItsFirstByteNamingBothSizes) {
    StartServer();
    const uint64_t reserve = Game::GameDefine::StorageReserveBytes();
    plat::engine::SetFreeBytesForTests([&](const std::string&) { return reserve + 1200000; });
    auto& m = NewManager();
    ASSERT_EQ(Check(m), true);
    bool ended = false;
    m.DownLoadFiles({}, [&] { ended = true; });
    ASSERT_TRUE(TickUntil([&] { return ended || PanelShown(); }));
    EXPECT_FALSE(ended);
    auto cause = Game::LaunchFailures::Current();
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->kind, Game::FailureKind::LocalStorage);
    EXPECT_THAT(cause->detail, testing::HasSubstr("the update needs 5.0 MB, "));
    EXPECT_THAT(cause->detail, testing::HasSubstr(" are free ("));
    auto stats = server->Stats();
    EXPECT_EQ(stats.Count("/res/b.ab"), 0u);
    EXPECT_EQ(stats.Count("/res/ui/c.ab"), 0u);
    EXPECT_FALSE(fs::exists(dataDir / "b.ab"));

    // Room made: the retry fetches the update.
    plat::engine::SetFreeBytesForTests({});
    Game::LaunchFailures::Clear();
    netError->SetActive(false);
    ASSERT_TRUE(m.Resume());
    ASSERT_TRUE(TickUntil([&] { return ended; }));
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b-2");
}

TEST_F(UpdateCostTest, SizesOfAnotherReleaseOrThatNameTooLittleAreNotUsed) {
    StartServer();
    for (const char* sizes : {"version,1.0.2\na.ab,3\nb.ab,3\nui/c.ab,3\n", "version,1.0.3\nb.ab,3\n",
                              "not a sizes file"}) {
        SCOPED_TRACE(sizes);
        WriteFile(releaseDir / "Version.txt.sizes", sizes);
        plat::engine::SetFreeBytesForTests([](const std::string&) { return uint64_t{0}; });
        auto& m = NewManager();
        ASSERT_EQ(Check(m), true);
        // No total to check the room against: the download runs (and grows its total).
        ASSERT_TRUE(Download(m)) << "stopped for room it could not know it lacked";
        fs::remove_all(dataDir);
        fs::create_directories(dataDir);
    }
}

// A killed run leaves files whole on disk that waited for their turn behind a slower
// one: with the listed sizes they are digested and stored without a request; one whose
// bytes were damaged fails its digest and is fetched again.
TEST_F(VersionServerTest, PartialsAKilledRunLeftWholeAreStoredWithoutARequest) {
    const std::string big(300000, 'B'), c(2000, 'C'), d(5000, 'D');
    Publish({{"a.ab", "a-1"}, {"big.ab", big}, {"ui/c.ab", c}, {"d.ab", d}});
    WritePackageList(ListText{"1.0.2", {{"a.ab", Md5Hex("a-1")}}}.Text());
    WriteFile(releaseDir / "Version.txt.sizes",
              "version,1.0.3\na.ab,3\nbig.ab,300000\nui/c.ab,2000\nd.ab,5000\n");
    std::string damaged = c;
    damaged[700] = 'X';
    WriteFile(plat::http::PartialPathFor((dataDir / "big.ab").string(), Md5Hex(big)), big);
    WriteFile(plat::http::PartialPathFor((dataDir / "ui/c.ab").string(), Md5Hex(c)), damaged);
    StartServer();
    auto& m = NewManager();
    ASSERT_EQ(Check(m), true);
    ASSERT_EQ(Paths(m.listNeedUpdate()), (std::vector<std::string>{"big.ab", "ui/c.ab", "d.ab"}));
    ASSERT_TRUE(Download(m));
    auto stats = server->Stats();
    EXPECT_EQ(stats.Count("/res/big.ab"), 0u);
    EXPECT_EQ(stats.Count("/res/ui/c.ab"), 1u);
    EXPECT_EQ(stats.Count("/res/d.ab"), 1u);
    EXPECT_TRUE(ReadFile(dataDir / "big.ab") == big);
    EXPECT_EQ(ReadFile(dataDir / "ui/c.ab"), c);
    EXPECT_EQ(ReadFile(dataDir / "d.ab"), d);
    EXPECT_TRUE(log->ContainsSubstring("Download md5 mismatch ui/c.ab"));
    // Counted as every stored file, the kept bytes as kept.
    EXPECT_EQ(m.downloadBytes().done, 307000);
    EXPECT_EQ(m.downloadBytes().kept, 300000);
    for (const auto& entry : fs::recursive_directory_iterator(dataDir))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

TEST_F(VersionServerTest, AnAnswerWithoutDataStillGivesTheDownloadBase) {
    PublishRelease();
    StartServer({"--omit-data"});
    auto& m = NewManager();
    ASSERT_EQ(Check(m), true);
    EXPECT_EQ(Game::GameDefine::ResURL, server->contentBase());
    // The missing data is logged as a parse error, yet the check above still ended in true with
    // its download base set.
    EXPECT_TRUE(log->ContainsSubstring("解析错误:"));
}

TEST_F(VersionServerTest, TwoServerErrorsThenSuccessStoreTheFileOnce) {
    PublishRelease();
    StartServer();
    server->AddFault(R"({"path":"/res/b.ab","kind":"status","status":503,"count":2})");
    auto& m = NewManager();
    ASSERT_EQ(Check(m), true);
    ASSERT_TRUE(Download(m));
    // Two 503 answers plus the good one make three requests.
    EXPECT_EQ(server->Stats().Count("/res/b.ab"), 3u);
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b-2");
    // Two files were due and the index ends at 2, so the repeated requests for b.ab did not
    // advance it.
    EXPECT_EQ(m._downloadIndex, 2);
}

TEST_F(VersionServerTest, AMissingFileIsAskedForOnceAndThePanelNamesTheStatus) {
    PublishRelease();
    StartServer();
    // The fault covers a single request, so a second one would succeed. Download returning false
    // together with a count of 1 shows that a 404 is final, unlike a 503.
    server->AddFault(R"({"path":"/res/b.ab","kind":"notfound","count":1})");
    auto& m = NewManager();
    ASSERT_EQ(Check(m), true);
    EXPECT_FALSE(Download(m));
    EXPECT_TRUE(PanelShown());
    EXPECT_EQ(server->Stats().Count("/res/b.ab"), 1u);
    EXPECT_TRUE(log->ContainsSubstring("Download of b.ab refused (the download failed: HTTP/1.1 404 "
                                       "Not Found); not retried"));
}

TEST_F(VersionServerTest, ATooManyRequestsAnswerIsAskedAgainAfterItsRetryAfter) {
    PublishRelease();
    StartServer();
    server->AddFault(R"({"path":"/res/b.ab","kind":"status","status":429,"seconds":2,"count":1})");
    auto& m = NewManager();
    ASSERT_EQ(Check(m), true);
    // Read after the check, so the difference measures the download alone.
    double started = engine->time().time;
    ASSERT_TRUE(Download(m));
    // The backoff alone would wait at most 0.5 s.
    EXPECT_GE(engine->time().time - started, 2.0);
    EXPECT_EQ(server->Stats().Count("/res/b.ab"), 2u);
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b-2");
}

TEST_F(VersionServerTest, CorruptedBytesAreNotStoredAndAreFetchedAgain) {
    PublishRelease();
    StartServer();
    // Only the first answer is damaged. Its md5 does not match the list, so the bytes are dropped
    // and the second request supplies the stored file.
    server->AddFault(R"({"path":"/res/ui/c.ab","kind":"corrupt","count":1})");
    auto& m = NewManager();
    ASSERT_EQ(Check(m), true);
    ASSERT_TRUE(Download(m));
    EXPECT_EQ(server->Stats().Count("/res/ui/c.ab"), 2u);
    EXPECT_EQ(ReadFile(dataDir / "ui/c.ab"), "c-1");
    EXPECT_TRUE(log->ContainsSubstring("Download md5 mismatch ui/c.ab"));
}

TEST_F(VersionServerTest, AMalformedServerListShowsThePanelUntilItIsFixed) {
    PublishRelease();
    WriteFile(releaseDir / "Version.txt", "version,1.0.3\nb.ab " + Md5Hex("b-2") + "\n");
    StartServer();
    auto& m = NewManager();
    std::optional<bool> result;
    // Resume continues this same check and reports through this same callback, so result has to
    // live across the stop.
    m.StartCheckVersion([&](bool r) { result = r; });
    ASSERT_TRUE(TickUntil([&] { return PanelShown(); }));
    // A stopped check holds its callback back and does not report false, which would mean that
    // nothing needs updating.
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(log->ContainsSubstring("ReadResFiles Error:"));
    EXPECT_TRUE(log->ContainsSubstring("line 2"));
    EXPECT_TRUE(m.HasStoppedStep());

    // Fixed on the server: the retry asks the update server again (its answer names the
    // download base) and reads the lists again.
    PublishRelease();
    // The test hides the panel and resumes the manager directly, without going through the retry
    // button.
    netError->SetActive(false);
    ASSERT_TRUE(m.Resume());
    ASSERT_TRUE(TickUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, true);
    EXPECT_EQ(Paths(m.listNeedUpdate()), (std::vector<std::string>{"b.ab", "ui/c.ab"}));
    // The query with its certificate handler takes a fresh connection, as the first one did.
    EXPECT_EQ(server->Stats().accepted, 2u);
    EXPECT_EQ(server->Stats().Count("/u3dupdate"), 2u);
    EXPECT_EQ(server->Stats().Count("/res/Version.txt"), 2u);
}

TEST_F(VersionServerTest, TheRetryAfterAFailedQueryRunsANewSignedQuery) {
    PublishRelease();
    StartServer();
    server->AddFault(R"({"path":"/u3dupdate","kind":"status","status":500,"count":1})");
    // This goes through the whole launch, so the manager belongs to the entry object and is
    // fetched from it below.
    StartLaunch();
    ASSERT_TRUE(TickUntil([&] { return PanelShown(); }));
    EXPECT_TRUE(log->ContainsSubstring("Connect Error:"));
    Game::VersionMgr* m = entry->versionManager();
    EXPECT_EQ(m->stoppedStep(), Game::VersionMgr::Step::Query);
    // One click must carry the launch from the failed query through the lists and the download,
    // since b.ab is expected on disk at the end.
    retryButton->Click();
    ASSERT_TRUE(TickUntil([&] { return m->isDone; }));
    // The query answered with 500 is not counted as accepted; only the one after the click is.
    EXPECT_EQ(server->Stats().accepted, 1u);
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b-2");
}

TEST_F(VersionServerTest, AShellWhoseClockIsTwentyMinutesOffLaunchesOnTheSecondQuery) {
    using Kavri::Url::NetUrl;
    PublishRelease();
    StartServer();
    auto systemNow = [] {
        return static_cast<int64_t>(std::time(nullptr));
    };
    for (int64_t off : {int64_t{-1200}, int64_t{+1200}}) {
        // The correction is process-wide. Without this reset the second round would start with the
        // offset learned in the first.
        NetUrl::ResetClockCorrectionForTests();
        // The clock function is kept beyond this statement, so it captures off by value.
        NetUrl::SetClockForTests([=] { return systemNow() + off; });
        server->ResetStats();
        auto& m = NewManager();
        EXPECT_EQ(Check(m), true) << off;
        EXPECT_FALSE(PanelShown()) << off;
        auto stats = server->Stats();
        EXPECT_EQ(stats.refused, 1u) << off;  // the first query, for the clock
        EXPECT_EQ(stats.accepted, 1u) << off;
        // The learned offset cancels the error: a clock 1200 s behind gives about +1200. Two
        // seconds of slack allow for clocks read in whole seconds.
        EXPECT_NEAR(static_cast<double>(NetUrl::ClockOffset()), static_cast<double>(-off), 2)
            << off;
        // The correction lasts for the process: the next query is accepted at once.
        EXPECT_EQ(Check(m), true) << off;
        stats = server->Stats();
        EXPECT_EQ(stats.refused, 1u) << off;
        EXPECT_EQ(stats.accepted, 2u) << off;
    }
    // Put the real clock back and forget the correction, or later tests in this process would
    // inherit both.
    NetUrl::SetClockForTests({});
    NetUrl::ResetClockCorrectionForTests();
}

TEST_F(VersionServerTest, AClockRefusalIsAskedAgainOnlyOnce) {
    using Kavri::Url::NetUrl;
    PublishRelease();
    // A window of 0 s beyond a 1-s lifetime: every query of a 300-s expiry is too far ahead.
    StartServer({"--skew", "0", "--lifetime", "1"});
    NetUrl::ResetClockCorrectionForTests();
    auto& m = NewManager();
    EXPECT_EQ(Check(m), std::nullopt);
    EXPECT_TRUE(PanelShown());
    // One refusal leads to one corrected query, and the second refusal ends in the panel. A higher
    // count would mean the client keeps asking.
    EXPECT_EQ(server->Stats().refused, 2u);
    NetUrl::ResetClockCorrectionForTests();
}

// With a list key in the build, the server list is used only when its detached
// signature matches its exact bytes under that key.
class SignedListTest : public VersionServerTest {
protected:
    void SetUp() override {
        VersionServerTest::SetUp();
        key = MakeKey("release.pem");
        Game::GameDefine::OverrideListPublicKey(PublicKeyPem(key));
    }
    fs::path MakeKey(const std::string& name) {
        fs::path k = tmp.path() / name;
        Run("openssl genpkey -algorithm ed25519 -out " + k.string());
        return k;
    }
    std::string PublicKeyPem(const fs::path& k) {
        fs::path pub = tmp.path() / (k.filename().string() + ".pub");
        Run("openssl pkey -in " + k.string() + " -pubout -out " + pub.string());
        return ReadFile(pub);
    }
    // Signs the published list as the packer does, for this app and build target.
    void Sign(const fs::path& k, std::function<void(packer::StatementOptions&)> change = {}) {
        packer::StatementOptions o;
        o.package = Game::GameDefine::PackageId();
        o.target = Game::GameDefine::BuildTarget();
        if (change) change(o);
        packer::SignList(releaseDir / "Version.txt", k, o);
    }
    static void Run(const std::string& cmd) {
        ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
    }
    fs::path key;
};

// A signed list vouches for the sizes beside it by their digest: those it names give
// the total at once; sizes changed after signing are not used (the total then grows).
TEST_F(SignedListTest, OnlyTheSizesTheStatementNamesAreUsed) {
    PublishRelease();
    const std::string sizes = "version,1.0.3\na.ab,3\nb.ab,3\nui/c.ab,3\n";
    WriteFile(releaseDir / "Version.txt.sizes", sizes);
    Sign(key, [&](packer::StatementOptions& o) { o.extra["sizes-sha256"] = plat::engine::Sha256Hex(sizes); });
    StartServer();
    for (bool tampered : {false, true}) {
        SCOPED_TRACE(tampered ? "changed after signing" : "as signed");
        if (tampered) WriteFile(releaseDir / "Version.txt.sizes", "version,1.0.3\na.ab,3\nb.ab,3\nui/c.ab,4\n");
        fs::remove_all(dataDir);
        fs::create_directories(dataDir);
        // Sizes that come in after the list: the download still starts from them.
        if (!tampered)
            server->AddFault(R"({"path":"/res/Version.txt.sizes","kind":"stall","count":1,"seconds":1})");
        auto& m = NewManager();
        ASSERT_EQ(Check(m), true);
        bool ended = false;
        // Its first request is where the total is first known.
        ASSERT_TRUE(BeginDownload(m, ended));
        // Changed sizes would say 7 bytes at once; without them the total is what the answers
        // announced so far (on a slow machine one may already have come in).
        if (tampered)
            EXPECT_LE(m.downloadBytes().known, 6);
        else
            EXPECT_EQ(m.downloadBytes().known, 6);
        ASSERT_TRUE(TickUntil([&] { return ended || PanelShown(); }) && ended);
    }
}

TEST_F(SignedListTest, ASignedListIsUsed) {
    PublishRelease();
    Sign(key);
    StartServer();
    auto& m = NewManager();
    ASSERT_EQ(Check(m), true);
    ASSERT_TRUE(Download(m));
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b-2");
    EXPECT_EQ(server->Stats().Count("/res/Version.txt.sig"), 1u);
}

// The kept copy is checked like a fetched one: altered on the device, it is refused.
TEST_F(SignedListTest, AKeptCopyAnsweredBy304IsCheckedAgain) {
    PublishRelease();
    Sign(key);
    StartServer();
    auto& first = NewManager();
    ASSERT_EQ(Check(first), true);
    auto kept = Game::KeptServerList::Load();
    ASSERT_TRUE(kept);
    kept->text += "evil.ab," + Md5Hex("evil") + "\n";
    ASSERT_TRUE(kept->Save(nullptr));
    log->Clear();
    auto& second = NewManager();
    std::optional<bool> result;
    second.StartCheckVersion([&](bool r) { result = r; });
    ASSERT_TRUE(TickUntil([&] { return PanelShown(); }));
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(log->ContainsSubstring("unchanged (304)"));
    EXPECT_TRUE(log->ContainsSubstring("does not match the list"));
    // The refused copy is not kept: the retry fetches the list whole, and it holds.
    netError->SetActive(false);
    ASSERT_TRUE(second.Resume());
    ASSERT_TRUE(TickUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, true);
    auto again = Game::KeptServerList::Load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, ReadFile(releaseDir / "Version.txt"));
}

TEST_F(SignedListTest, AListThatFailsItsSignatureIsNeverActedOn) {
    struct Case {
        const char* what;
        std::function<void()> publish;
        const char* logged;
    };
    const fs::path otherKey = MakeKey("other.pem");
    const Case cases[] = {
        {"no signature", [] {}, "cannot be fetched"},
        {"list changed after signing",
         [&] {
             Sign(key);
             Publish({{"a.ab", "a-1"}, {"b.ab", "evil"}, {"ui/c.ab", "c-1"}});
         },
         "does not match the list"},
        {"signed by another key", [&] { Sign(otherKey); }, "does not match its statement"},
        {"the on-demand list's signature",
         [&] {
             // A signed Level.txt of the same bytes served as Version.txt.
             fs::copy_file(releaseDir / "Version.txt", releaseDir / "Level.txt",
                           fs::copy_options::overwrite_existing);
             packer::StatementOptions o;
             o.package = Game::GameDefine::PackageId();
             packer::SignList(releaseDir / "Level.txt", key, o);
             fs::copy_file(releaseDir / "Level.txt.sig", releaseDir / "Version.txt.sig",
                           fs::copy_options::overwrite_existing);
         },
         "is for the on-demand list, not the update list"},
        {"signed for another app",
         [&] { Sign(key, [](packer::StatementOptions& o) { o.package = "com.other.game"; }); },
         "is for the app com.other.game"},
        {"expired",
         [&] {
             Sign(key, [](packer::StatementOptions& o) {
                 o.now = std::time(nullptr) - 40 * 86400;
             });
         },
         "expired on "},
    };
    StartServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(releaseDir / "Version.txt.sig");
        PublishRelease();
        c.publish();
        server->ResetStats();
        log->Clear();
        auto& m = NewManager();
        std::optional<bool> result;
        m.StartCheckVersion([&](bool r) { result = r; });
        ASSERT_TRUE(TickUntil([&] { return PanelShown(); }));
        EXPECT_FALSE(result.has_value());
        EXPECT_TRUE(log->ContainsSubstring("Version.txt.sig"));
        EXPECT_TRUE(log->ContainsSubstring(c.logged));
        EXPECT_EQ(server->Stats().Count("/res/b.ab"), 0u);
        EXPECT_TRUE(m.listNeedUpdate().empty());
        EXPECT_FALSE(DownloadedListExists());

        // Published properly while the panel shows: the retry fetches the list
        // and its signature again, and the check goes on.
        PublishRelease();
        Sign(key);
        netError->SetActive(false);
        ASSERT_TRUE(m.Resume());
        ASSERT_TRUE(TickUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result, true);
        EXPECT_EQ(Paths(m.listNeedUpdate()), (std::vector<std::string>{"b.ab", "ui/c.ab"}));
        // (a refused fetch of a missing signature is counted with the unknown paths)
        EXPECT_GE(server->Stats().Count("/res/Version.txt.sig"), 1u);
    }
}

// A server (or a man in the middle) that answers without end: each answer read into
// memory stops at its cap, and the launch stops with the panel and a cause naming it.
TEST_F(SignedListTest, AnswersWithoutEndStopAtTheirCapWithThePanel) {
    struct Case {
        std::string endless;  // the path whose answer has no end
        std::string cause;
    };
    const Case cases[] = {
        {"/u3dupdate", "larger than 1048576 bytes (build setting MaxAnswerBytes)"},
        {"/res/Version.txt", "larger than 67108864 bytes (build setting MaxListBytes)"},
        {"/res/Version.txt.sig", "larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endless);
        int port = 0;
        plat::testing::RawServer hostile([&](const plat::testing::RawServer::Request& req,
                                             plat::testing::RawServer::Connection& conn) {
            const std::string path = req.target.substr(0, req.target.find('?'));
            const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
            if (path == c.endless) {
                // Far beyond every cap, yet bounded: a client without one ends too.
                conn.Send(head + "\r\n");
                const std::string piece(64 * 1024, 'x');
                for (int i = 0; i < 2048 && conn.Send(piece); ++i) {
                }
            } else if (path == "/u3dupdate") {
                std::string body = R"({"code":0,"ecp":0,"url":"http://127.0.0.1:)" +
                                   std::to_string(port) + R"(/res/"})";
                conn.Send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          body);
            } else {
                const std::string list = ListText{"1.0.3", {{"b.ab", Md5Hex("b-2")}}}.Text();
                conn.Send(head + "Content-Length: " + std::to_string(list.size()) + "\r\n\r\n" +
                          list);
            }
        });
        port = hostile.port();
        Game::BaseContext::Process().Reset();  // the keys and servers may be set again
        Game::Debug::EnableLog = true;
        Game::GameDefine::OverrideListPublicKey(PublicKeyPem(key));
        Game::GameDefine::OverrideServerUrls(hostile.Url(""), hostile.Url("/test"));
        WritePackageList(ListText{"1.0.2", {{"b.ab", Md5Hex("b-1")}}}.Text());
        Game::LaunchFailures::Clear();
        netError->SetActive(false);
        auto& m = NewManager();
        std::optional<bool> result;
        m.StartCheckVersion([&](bool r) { result = r; });
        ASSERT_TRUE(TickUntil([&] { return PanelShown(); }, 60));
        EXPECT_FALSE(result.has_value());
        ASSERT_TRUE(Game::LaunchFailures::Current());
        EXPECT_THAT(Game::LaunchFailures::Current()->Line(), ::testing::HasSubstr(c.cause));
        EXPECT_FALSE(DownloadedListExists());
    }
}

// ---- answers signed with the update server's online key ----

// The man in the middle between the shell and its server: answers every request with
// the raw HTTP response the test gives it.
class CannedServer {
public:
    std::string baseUrl() const { return server_.Url(""); }
    // Status line and headers, then the body (Content-Length and Connection: close added).
    void Answer(const std::string& head, const std::string& body) {
        std::lock_guard lock(mutex_);
        response_ = head + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    std::mutex mutex_;
    std::string response_;
    plat::testing::RawServer server_{
        [this](const plat::testing::RawServer::Request&, plat::testing::RawServer::Connection& c) {
            std::string out;
            {
                std::lock_guard lock(mutex_);
                out = response_;
            }
            c.Send(out);
        }};
};

// A build with the answer key: the answer to the version query is used only when the
// update server signed it for this very query.
class SignedAnswerTest : public SignedListTest {
protected:
    void SetUp() override {
        SignedListTest::SetUp();
        answerKey = MakeKey("answer.pem");
        Game::GameDefine::OverrideAnswerPublicKey(PublicKeyPem(answerKey));
    }
    // The reference server signing its answers, without pointing the shell at it.
    std::unique_ptr<ServerProcess> SigningServer(std::vector<std::string> extra = {}) {
        ServerProcess::Options o;
        o.args = {"--release", releaseDir.string(), "--no-ngister-check", "--quiet",
                  "--answer-key", answerKey.string()};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        return std::make_unique<ServerProcess>(o);
    }
    // What `real` answers to a signed query of its own (status line, signature, body).
    struct Answer {
        long status = 0;
        std::string signature, body;
    };
    Answer AskDirectly(ServerProcess& real, int64_t expiry) {
        std::string url = real.Url("/u3dupdate?" + entry->netUrl->BuildQuery(
                                                       "/u3dupdate", expiry,
                                                       Kavri::Tools::GameTools::GenerateUUID()));
        auto r = plat::http::WebRequest::Post(url);
        r->SendWebRequest();
        EXPECT_TRUE(TickUntil([&] { return r->isDone(); }));
        return {r->responseCode(), r->GetResponseHeader("X-Answer-Signature").value_or(""),
                r->text()};
    }
    // Runs a check against the shell's configured server; the result, if any.
    std::optional<bool> CheckOnce() {
        log->Clear();
        Game::LaunchFailures::Clear();
        return Check(NewManager());
    }
    fs::path answerKey;
};

TEST_F(SignedAnswerTest, AnAnswerSignedForThisQueryIsUsed) {
    PublishRelease();
    Sign(key);
    StartServer({"--answer-key", answerKey.string()});
    EXPECT_EQ(CheckOnce(), true);
    EXPECT_EQ(Game::GameDefine::ResURL, server->contentBase());
    EXPECT_EQ(server->Stats().accepted, 1u);
}

TEST_F(SignedAnswerTest, WhileTheServerMovesToANewKeyItsAnswersHoldForEither) {
    PublishRelease();
    Sign(key);
    // The build's key is the new one; the server signs with the old one too.
    StartServer({"--answer-key", MakeKey("old-answer.pem").string(), "--answer-key",
                 answerKey.string()});
    EXPECT_EQ(CheckOnce(), true);
}

TEST_F(SignedAnswerTest, AnAnswerNotSignedForThisQueryIsNeverActedOn) {
    PublishRelease();
    Sign(key);
    auto real = SigningServer();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const Answer signedElsewhere = AskDirectly(*real, now + 300);
    ASSERT_EQ(signedElsewhere.status, 200) << signedElsewhere.body;
    ASSERT_FALSE(signedElsewhere.signature.empty());

    CannedServer mitm;
    Game::GameDefine::OverrideServerUrls(mitm.baseUrl(), mitm.baseUrl() + "/test");
    const std::string evil = R"({"code":0,"ecp":0,"url":")" + mitm.baseUrl() + R"(/"})";
    auto withSignature = [](const std::string& s) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Answer-Signature: " + s;
    };
    struct Case {
        const char* what;
        std::string head, body, logged;
    };
    std::string changed = signedElsewhere.body;
    changed.replace(changed.find("127.0.0.1"), 9, "127.0.0.2");
    const Case cases[] = {
        {"unsigned", "HTTP/1.1 200 OK\r\nContent-Type: application/json", evil,
         "carries no signature"},
        {"another query's signed answer", withSignature(signedElsewhere.signature),
         signedElsewhere.body, "does not hold for this query"},
        {"a signed answer changed", withSignature(signedElsewhere.signature), changed,
         "does not hold for this query"},
        {"a header of another form", withSignature("sig=abc"), evil, "is not \"t=<seconds>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mitm.Answer(c.head, c.body);
        Game::GameDefine::ResURL.clear();
        EXPECT_EQ(CheckOnce(), std::nullopt);
        EXPECT_TRUE(PanelShown());
        netError->SetActive(false);
        EXPECT_TRUE(Game::GameDefine::ResURL.empty()) << Game::GameDefine::ResURL;
        EXPECT_TRUE(log->ContainsSubstring("the update server's answer is not used: "));
        EXPECT_TRUE(log->ContainsSubstring(c.logged));
        auto failure = Game::LaunchFailures::Current();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, Game::FailureKind::ServerContent);
        EXPECT_NE(failure->detail.find(c.logged), std::string::npos) << failure->detail;
    }
}

TEST_F(SignedAnswerTest, AClockRefusalNotSignedForThisQueryCorrectsNothing) {
    using Kavri::Url::NetUrl;
    PublishRelease();
    Sign(key);
    auto real = SigningServer();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // A clock refusal the server signed for a query of its own (too far ahead).
    const Answer otherRefusal = AskDirectly(*real, now + 5000);
    ASSERT_EQ(otherRefusal.status, 403) << otherRefusal.body;

    CannedServer mitm;
    Game::GameDefine::OverrideServerUrls(mitm.baseUrl(), mitm.baseUrl() + "/test");
    const std::string fakeClock =
        R"({"code":403,"reason":"clock","server_time":)" + std::to_string(now + 640) + "}";
    const std::pair<std::string, std::string> faked[] = {
        {"HTTP/1.1 403 Forbidden\r\nContent-Type: application/json", fakeClock},
        {"HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nX-Answer-Signature: " +
             otherRefusal.signature,
         otherRefusal.body},
    };
    for (const auto& [head, body] : faked) {
        mitm.Answer(head, body);
        EXPECT_EQ(CheckOnce(), std::nullopt);
        netError->SetActive(false);
        EXPECT_EQ(NetUrl::ClockOffset(), 0) << body;
        EXPECT_TRUE(log->ContainsSubstring("the signing clock is not corrected: the clock "
                                           "refusal is not signed by the update server"))
            << body;
    }
}

TEST_F(SignedAnswerTest, ASignedClockRefusalCorrectsTheClockUpToADay) {
    using Kavri::Url::NetUrl;
    PublishRelease();
    Sign(key);
    StartServer({"--answer-key", answerKey.string()});
    auto systemNow = [] { return static_cast<int64_t>(std::time(nullptr)); };
    // Twenty minutes off: corrected from the signed refusal, and the second query passes.
    NetUrl::SetClockForTests([=] { return systemNow() + 1200; });
    EXPECT_EQ(CheckOnce(), true);
    EXPECT_NEAR(static_cast<double>(NetUrl::ClockOffset()), -1200.0, 2);
    // Two days off: refused for the clock, signed, but too far to be taken on a server's word.
    NetUrl::ResetClockCorrectionForTests();
    NetUrl::SetClockForTests([=] { return systemNow() - 2 * 86400; });
    EXPECT_EQ(CheckOnce(), std::nullopt);
    EXPECT_TRUE(PanelShown());
    EXPECT_EQ(NetUrl::ClockOffset(), 0);
    EXPECT_TRUE(log->ContainsSubstring("more than a day: set the device's clock"));
}

}  // namespace
