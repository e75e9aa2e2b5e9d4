// The update download and the asset step on the scripted transport (frame-exact,
// manual clock), storing real files in a temporary persistent directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>

#include "hot/HotDllMgr.h"
#include "platform/testing/FakeTransport.h"
#include "versioning/VersioningContext.h"
#include "versioning/VersionWorld.h"

namespace {

using plat::http::FakeTransport;
using versiontest::ListText;
using versiontest::Md5Hex;
using versiontest::ReadFile;
using versiontest::WriteFile;
namespace fs = std::filesystem;

constexpr const char* kResUrl = "http://cdn.test/res/";
constexpr double kDt = 0.125;  // exact in binary: waits of game time fall on whole frames

struct ServerFile {
    std::string path;
    std::string bytes;
};

class UpdateDownloadTest : public versiontest::VersionWorld {
protected:
    void SetUp() override {
        VersionWorld::SetUp();
        StartFakeBridge();
        RegisterController();
        fake->On(Game::GameDefine::ServerURL() + "/u3dupdate*",
                 FakeTransport::Reply::Ok(R"({"ecp":0,"url":"http://cdn.test/res/","data":{}})"));
        Tick(1, kDt);
    }

    // Replies for one file, used in order (the last stays); files not scripted
    // here are served whole and right.
    void Script(const std::string& path, std::vector<FakeTransport::Reply> replies) {
        scripted.insert(path);
        for (auto& r : replies) fake->On(Url(path), std::move(r));
    }
    void ServeTheRest(const std::vector<ServerFile>& files) {
        for (const auto& f : files)
            if (!scripted.count(f.path)) fake->On(Url(f.path), FakeTransport::Reply::Ok(f.bytes));
    }

    static std::string Url(const std::string& path) { return std::string(kResUrl) + path; }

    // Serves `files` at version 1.0.3 over a package at 1.0.2 that holds `packaged`
    // (path -> bytes), runs the check and expects it to report `expectUpdate`.
    Game::VersionMgr& Check(const std::vector<ServerFile>& files,
                            const std::map<std::string, std::string>& packaged = {},
                            bool expectUpdate = true,
                            std::optional<Game::RetrySettings> retry = {}) {
        ListText server{"1.0.3", {}};
        for (const auto& f : files) {
            server.entries.emplace_back(f.path, Md5Hex(f.bytes));
        }
        ServeTheRest(files);
        fake->On(Url("Version.txt"), FakeTransport::Reply::Ok(server.Text()));
        ListText package{"1.0.2", {}};
        for (const auto& [p, b] : packaged) package.entries.emplace_back(p, Md5Hex(b));
        WritePackageList(package.Text());
        auto& m = NewManager(retry);
        std::optional<bool> result;
        m.StartCheckVersion([&](bool r) { result = r; });
        Tick(3, kDt);
        EXPECT_EQ(result, expectUpdate);
        bars.clear();
        return m;
    }

    // Runs DownLoadFiles, records its callbacks, ticks until the end (or `frames`).
    void Download(Game::VersionMgr& m, int frames = 200) {
        m.DownLoadFiles([this](float p) { progress.push_back(p); }, [this] { ++ended; });
        for (int i = 0; i < frames && !ended; ++i) Tick(1, kDt);
    }

    // The update server's second answer names `base`, where `list` and `files` are served
    // (the first answer, scripted in SetUp, is used by the first check).
    void ServeRelease2(const std::string& base, const ListText& list,
                       const std::vector<ServerFile>& files) {
        fake->On(Game::GameDefine::ServerURL() + "/u3dupdate*",
                 FakeTransport::Reply::Ok(R"({"ecp":0,"url":")" + base + R"(","data":{}})"));
        fake->On(base + "Version.txt", FakeTransport::Reply::Ok(list.Text()));
        for (const auto& f : files) fake->On(base + f.path, FakeTransport::Reply::Ok(f.bytes));
    }

    FakeTransport::Installed fake = FakeTransport::Install();
    std::set<std::string> scripted;
    std::vector<float> progress;
    int ended = 0;
};

TEST_F(UpdateDownloadTest, NothingToFetchEndsAtOnceAndLeavesTheListAlone) {
    const std::string listed = "version,1.0.1\nold.ab," + Md5Hex("old") + "\n";
    WriteDownloadedList(listed);
    auto& m = Check({{"a.ab", "a"}}, {{"a.ab", "a"}}, false);
    m.DownLoadFiles([this](float p) { progress.push_back(p); }, [this] { ++ended; });
    EXPECT_EQ(bars, std::vector<float>{0.4f});
    EXPECT_TRUE(m.isDone);
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), listed);
}

TEST_F(UpdateDownloadTest, ThreeFilesMoveTheBarAndWriteTheList) {
    auto& m = Check({{"a.ab", "aaa"}, {"b.ab", "bbb"}, {"c.ab", "ccc"}});
    Download(m);
    ASSERT_EQ(ended, 1);
    const std::vector<float> expected = {0.4f, 0.4f, 1 * 0.2f / 3 + 0.4f, 2 * 0.2f / 3 + 0.4f,
                                         0.6f};
    EXPECT_EQ(bars, expected);
    EXPECT_NEAR(bars[2], 0.4667f, 1e-4);
    EXPECT_NEAR(bars[3], 0.5333f, 1e-4);
    EXPECT_EQ(progress, std::vector<float>{1.0f});
    EXPECT_TRUE(m.isDone);
    EXPECT_EQ(m._downloadIndex, 3);
    for (const char* p : {"a.ab", "b.ab", "c.ab"}) EXPECT_EQ(fake->CountSent(Url(p)), 1u);
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "bbb");
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), "version,1.0.3\na.ab," + Md5Hex("aaa") +
                                                     "\nb.ab," + Md5Hex("bbb") + "\nc.ab," +
                                                     Md5Hex("ccc") + "\n");
    EXPECT_TRUE(log->Contains("Begin download update files " + Url("a.ab")));
    EXPECT_TRUE(m.CheckFileIsInVersionFile("c.ab"));
}

TEST_F(UpdateDownloadTest, FilesInFlightTogetherAreCommittedInListOrderWithTheSameBarValues) {
    // d.ab's answer comes first, a.ab's last: everything waits for a.ab, then all five
    // are committed in list order in the frame a.ab arrives.
    const std::vector<ServerFile> files = {{"a.ab", "aa"}, {"b.ab", "bb"}, {"c.ab", "cc"},
                                           {"d.ab", "dd"}, {"e.ab", "ee"}};
    const int after[] = {6, 3, 2, 1, 1};
    for (size_t i = 0; i < files.size(); ++i)
        Script(files[i].path, {FakeTransport::Reply::Ok(files[i].bytes, after[i])});
    auto& m = Check(files);
    m.SetConcurrency(4);
    std::vector<std::pair<int64_t, int32_t>> indexAtBar;  // (frame, _downloadIndex) per bar
    loading->SetProgressListener([&](float v) {
        bars.push_back(v);
        indexAtBar.emplace_back(fake->frame(), m._downloadIndex);
    });
    int64_t start = fake->frame();
    Download(m);
    ASSERT_EQ(ended, 1);
    std::vector<float> expected = {0.4f, 0.4f};
    for (int i = 1; i <= 5; ++i) expected.push_back(static_cast<float>(i) * 0.2f / 5 + 0.4f);
    EXPECT_EQ(bars, expected);
    // All five in the frame a.ab arrived, one index per bar.
    for (size_t k = 2; k <= 6; ++k) {
        EXPECT_EQ(indexAtBar[k].first, start + 6) << k;
        EXPECT_EQ(indexAtBar[k].second, static_cast<int32_t>(k - 1));
    }
    EXPECT_EQ(m._downloadIndex, 5);
    // Four requests went out at once, the fifth the moment d.ab's transfer ended.
    std::vector<int64_t> sentAt;
    for (const auto& sent : fake->sent())
        if (sent.url.find("/res/") != std::string::npos && sent.url.find("Version") == std::string::npos)
            sentAt.push_back(sent.frame - start);
    EXPECT_EQ(sentAt, (std::vector<int64_t>{0, 0, 0, 0, 1}));
    std::string list = "version,1.0.3\n";
    for (const auto& f : files) list += f.path + "," + Md5Hex(f.bytes) + "\n";
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), list);
    EXPECT_EQ(progress, std::vector<float>{1.0f});
}

TEST_F(UpdateDownloadTest, AConcurrencyOfOneFetchesOneFileAfterAnother) {
    auto& m = Check({{"a.ab", "a"}, {"b.ab", "b"}, {"c.ab", "c"}});
    m.SetConcurrency(1);
    int64_t start = fake->frame();
    Download(m);
    ASSERT_EQ(ended, 1);
    std::vector<int64_t> sentAt;
    for (const auto& sent : fake->sent())
        if (sent.url.rfind(Url(""), 0) == 0 && sent.url != Url("Version.txt") &&
            sent.url != Url("Version.txt.sizes"))
            sentAt.push_back(sent.frame - start);
    // Each file is asked for in the frame the one before it was stored.
    EXPECT_EQ(sentAt, (std::vector<int64_t>{0, 1, 2}));
    std::vector<std::string> begins;
    for (const auto& line : log->Messages())
        if (line.rfind("Begin download update files ", 0) == 0) begins.push_back(line);
    EXPECT_EQ(begins.size(), 3u);
}

TEST_F(UpdateDownloadTest, TwoFailuresThenSuccessIsWrittenOnce) {
    Script("a.ab",
           {FakeTransport::Reply::Status(503), FakeTransport::Reply::ConnectionFailure("reset"),
            FakeTransport::Reply::Ok("payload")});
    auto& m = Check({{"a.ab", "payload"}});
    Download(m);
    ASSERT_EQ(ended, 1);
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 3u);
    EXPECT_EQ(m._downloadIndex, 1);
    EXPECT_EQ(ReadFile(dataDir / "a.ab"), "payload");
    size_t failedLines = 0;
    for (const auto& line : log->Messages()) failedLines += line.rfind("Download failed ", 0) == 0;
    EXPECT_EQ(failedLines, 2u);
    EXPECT_FALSE(PanelShown());
}

TEST_F(UpdateDownloadTest, ADigestMismatchIsNotWrittenAndTheFileIsAskedForAgain) {
    Script("a.ab", {FakeTransport::Reply::Ok("wrong"), FakeTransport::Reply::Ok("right")});
    auto& m = Check({{"a.ab", "right"}});
    m.DownLoadFiles({}, [this] { ++ended; });
    Tick(1, kDt);  // the wrong bytes arrive
    EXPECT_FALSE(fs::exists(dataDir / "a.ab"));
    EXPECT_EQ(m._downloadIndex, 0);
    EXPECT_TRUE(log->ContainsSubstring("Download md5 mismatch a.ab"));
    for (int i = 0; i < 20 && !ended; ++i) Tick(1, kDt);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 2u);
    EXPECT_EQ(ReadFile(dataDir / "a.ab"), "right");
}

TEST_F(UpdateDownloadTest, StoresExactBytesUnderNewSubdirectoriesAndOverLongerFiles) {
    WriteFile(dataDir / "long.ab", std::string(4096, 'x'));
    std::string binary("\0\r\n\xff\x01 tail", 10);
    auto& m = Check({{"ui/panels/main.ab", binary}, {"long.ab", "short"}});
    Download(m);
    ASSERT_EQ(ended, 1);
    EXPECT_EQ(ReadFile(dataDir / "ui/panels/main.ab"), binary);
    EXPECT_EQ(ReadFile(dataDir / "long.ab"), "short");
    EXPECT_EQ(fs::file_size(dataDir / "long.ab"), 5u);
    // No temporary file is left beside the stored ones.
    for (const auto& e : fs::recursive_directory_iterator(dataDir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(UpdateDownloadTest, RewrittenListKeepsOldEntriesThenRecordedThenFetched) {
    // Old list: x (still listed, not packaged, good copy), y (fetched again), gone
    // (no longer on the server: it leaves the list and the disk). The comparison records
    // z (packaged, changed, good copy); w is new.
    WriteDownloadedList("version,1.0.2\nx.ab," + Md5Hex("x") + "\ny.ab," + Md5Hex("y-old") +
                        "\ngone.ab," + Md5Hex("gone") + "\n");
    WriteFile(dataDir / "gone.ab", "gone");
    WriteFile(dataDir / "x.ab", "x");
    WriteFile(dataDir / "y.ab", "y-old");
    WriteFile(dataDir / "z.ab", "z-new");
    auto& m = Check({{"w.ab", "w"}, {"z.ab", "z-new"}, {"y.ab", "y-new"}, {"x.ab", "x"}},
                    {{"z.ab", "z-old"}});
    EXPECT_EQ(Paths(m.listNeedUpdate()), (std::vector<std::string>{"w.ab", "y.ab"}));
    Download(m);
    ASSERT_EQ(ended, 1);
    EXPECT_EQ(ReadFile(dataDir / "version.txt"),
              "version,1.0.3\nx.ab," + Md5Hex("x") + "\ny.ab," + Md5Hex("y-new") + "\nz.ab," +
                  Md5Hex("z-new") + "\nw.ab," + Md5Hex("w") + "\n");
    EXPECT_FALSE(m.CheckFileIsInVersionFile("gone.ab"));
    EXPECT_TRUE(TickUntil([&] { return !fs::exists(dataDir / "gone.ab"); }, 30, kDt));
    EXPECT_EQ(ReadFile(dataDir / "x.ab"), "x");
}

TEST_F(UpdateDownloadTest, FailuresBackOffOnGameTimeAndStopAtTheBound) {
    Game::RetrySettings s;  // 0.5 s doubling, 5 failures; no jitter in this world
    std::vector<FakeTransport::Reply> replies(5, FakeTransport::Reply::ConnectionFailure("down"));
    replies.push_back(FakeTransport::Reply::Ok("a"));
    Script("a.ab", replies);
    auto& m = Check({{"a.ab", "a"}, {"b.ab", "b"}}, {}, true, s);
    Download(m, 400);
    EXPECT_EQ(ended, 0);
    const auto sends = [&] {
        std::vector<int64_t> frames;
        for (const auto& sent : fake->sent())
            if (sent.url == Url("a.ab")) frames.push_back(sent.frame);
        return frames;
    }();
    ASSERT_EQ(sends.size(), 5u);  // the first try and four retries
    // Each retry is sent the wait's frames after the failure arrived (one frame after its send).
    const std::vector<int64_t> waitFrames = {4, 8, 16, 32};  // 0.5, 1, 2, 4 s at 0.125 s
    for (size_t k = 1; k < sends.size(); ++k)
        EXPECT_EQ(sends[k] - (sends[k - 1] + 1), waitFrames[k - 1]) << "retry " << k;
    EXPECT_TRUE(PanelShown());
    EXPECT_TRUE(log->ContainsSubstring("Download of a.ab failed 5 times"));
    EXPECT_TRUE(m.HasStoppedStep());
    EXPECT_FALSE(m.isDone);
    // b.ab was in flight beside it, but nothing after the stopped file is stored.
    EXPECT_FALSE(fs::exists(dataDir / "b.ab"));

    // The retry asks the update server again (the release may have changed), then
    // fetches the file with a fresh count and no wait.
    const auto queries = [&] {
        return std::count_if(fake->sent().begin(), fake->sent().end(), [](const auto& sent) {
            return sent.url.rfind(Game::GameDefine::ServerURL() + "/u3dupdate?", 0) == 0;
        });
    };
    const auto queriedBefore = queries();
    ASSERT_TRUE(m.Resume());
    for (int i = 0; i < 20 && !ended; ++i) Tick(1, kDt);
    EXPECT_EQ(queries(), queriedBefore + 1);
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 6u);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(ReadFile(dataDir / "a.ab"), "a");
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b");
}

TEST_F(UpdateDownloadTest, AFinalRefusalShowsThePanelAtOnceNamingTheStatus) {
    Script("a.ab", {FakeTransport::Reply::Status(404), FakeTransport::Reply::Ok("a")});
    auto& m = Check({{"a.ab", "a"}, {"b.ab", "b"}});
    Download(m, 40);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 1u);
    EXPECT_FALSE(fs::exists(dataDir / "b.ab"));  // in flight beside it, not stored
    EXPECT_TRUE(PanelShown());
    EXPECT_TRUE(log->ContainsSubstring(
        "Download of a.ab refused (the download failed: HTTP/1.1 404 Not Found); not retried"));
    // The panel's retry asks once more: the server may have been mended meanwhile.
    ASSERT_TRUE(m.Resume());
    for (int i = 0; i < 20 && !ended; ++i) Tick(1, kDt);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(ReadFile(dataDir / "a.ab"), "a");
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b");
}

TEST_F(UpdateDownloadTest, ABusyServersRetryAfterIsWaitedFor) {
    auto busy = FakeTransport::Reply::Status(503);
    busy.headers = {{"Retry-After", "3"}};
    Script("a.ab", {busy, FakeTransport::Reply::Ok("a")});
    auto& m = Check({{"a.ab", "a"}});
    Download(m);
    ASSERT_EQ(ended, 1);
    std::vector<int64_t> frames;
    for (const auto& sent : fake->sent())
        if (sent.url == Url("a.ab")) frames.push_back(sent.frame);
    ASSERT_EQ(frames.size(), 2u);
    // 3 s at 0.125 s a frame after the failure arrived (one frame after its send), where
    // the backoff alone would wait 0.5 s.
    EXPECT_EQ(frames[1] - (frames[0] + 1), 24);
    EXPECT_FALSE(PanelShown());
}

TEST_F(UpdateDownloadTest, TheRetryButtonResumesAStoppedDownloadThroughTheController) {
    Game::RetryPolicy::DefaultSettings().maxFailures = 2;
    fake->On(Url("Version.txt"),
             FakeTransport::Reply::Ok(ListText{"1.0.3", {{"a.ab", Md5Hex("a")}}}.Text()));
    Script("a.ab",
           {FakeTransport::Reply::ConnectionFailure("down"),
            FakeTransport::Reply::ConnectionFailure("down"), FakeTransport::Reply::Ok("a")});
    StartLaunch();
    for (int i = 0; i < 100 && !PanelShown(); ++i) Tick(1, kDt);
    Game::RetryPolicy::DefaultSettings() = {};
    ASSERT_TRUE(PanelShown());
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 2u);
    retryButton->Click();
    EXPECT_FALSE(PanelShown());
    Tick(4, kDt);
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 3u);
    EXPECT_EQ(ReadFile(dataDir / "a.ab"), "a");
    EXPECT_TRUE(entry->versionManager()->isDone);
    EXPECT_TRUE(fs::exists(dataDir / "version.txt"));
}

TEST_F(UpdateDownloadTest, AWriteFailureShowsThePanelAndTheRetryStoresTheFile) {
    // A file stands where the directory must go (the tests may run as root, whom
    // directory permissions would not stop).
    WriteFile(dataDir / "blocked", "not a directory");
    auto& m = Check({{"a.ab", "a"}, {"blocked/b.ab", "b"}, {"c.ab", "c"}});
    Download(m, 20);
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(PanelShown());
    std::vector<std::string> errors;
    for (const auto& e : log->Entries())
        if (e.level == plat::engine::LogLevel::Error) errors.push_back(e.message);
    ASSERT_EQ(errors.size(), 1u);  // one clear line
    EXPECT_EQ(errors[0].rfind("write download file to disk exception ", 0), 0u) << errors[0];
    EXPECT_FALSE(m.isDone);
    EXPECT_EQ(m._downloadIndex, 1);
    EXPECT_FALSE(fs::exists(dataDir / "c.ab"));  // in flight beside it, not stored
    EXPECT_FALSE(DownloadedListExists());
    EXPECT_EQ(ReadFile(dataDir / "a.ab"), "a");  // stored before the stop, stays

    fs::remove(dataDir / "blocked");
    ASSERT_TRUE(m.Resume());
    for (int i = 0; i < 20 && !ended; ++i) Tick(1, kDt);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(ReadFile(dataDir / "blocked/b.ab"), "b");
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 1u);
    EXPECT_TRUE(DownloadedListExists());
}

TEST_F(UpdateDownloadTest, AFailedListWriteShowsThePanelAndTheRetryWritesIt) {
    fs::create_directories(dataDir / "version.txt" / "in-the-way");
    auto& m = Check({{"a.ab", "a"}});
    Download(m, 20);
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(PanelShown());
    EXPECT_FALSE(m.isDone);
    fs::remove_all(dataDir / "version.txt");
    ASSERT_TRUE(m.Resume());
    for (int i = 0; i < 20 && !ended; ++i) Tick(1, kDt);
    EXPECT_EQ(ended, 1);  // nothing left to fetch: the new check's comparison finds the copy
    EXPECT_TRUE(m.isDone);
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), "version,1.0.3\na.ab," + Md5Hex("a") + "\n");
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 1u);
}

TEST_F(UpdateDownloadTest, TheListIsWrittenOnlyOnceEveryStoredFileCouldBeFlushed) {
    // The first file vanishes after it was stored: the flush before the list fails, so
    // no list vouches for it.
    Script("b.ab", {FakeTransport::Reply::Held()});
    auto& m = Check({{"a.ab", "a"}, {"b.ab", "b"}});
    m.DownLoadFiles({}, [this] { ++ended; });
    for (int i = 0; i < 5; ++i) Tick(1, kDt);
    ASSERT_EQ(ReadFile(dataDir / "a.ab"), "a");
    fs::remove(dataDir / "a.ab");
    ASSERT_TRUE(fake->Complete(Url("b.ab"), FakeTransport::Reply::Ok("b")));
    for (int i = 0; i < 5; ++i) Tick(1, kDt);
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(PanelShown());
    EXPECT_FALSE(DownloadedListExists());
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b");
    EXPECT_TRUE(log->ContainsSubstring("write download file to disk exception"));

    WriteFile(dataDir / "a.ab", "a");
    ASSERT_TRUE(m.Resume());
    for (int i = 0; i < 20 && !ended; ++i) Tick(1, kDt);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(ReadFile(dataDir / "version.txt"),
              "version,1.0.3\na.ab," + Md5Hex("a") + "\nb.ab," + Md5Hex("b") + "\n");
}

// ---- stored copies across launches ----

TEST_F(UpdateDownloadTest, ADamagedCopyOfTheReleaseIsFetchedAgainAtOnceAndStaysListed) {
    const std::string listed =
        "version,1.0.3\na.ab," + Md5Hex("a") + "\nb.ab," + Md5Hex("b") + "\n";
    WriteDownloadedList(listed);
    WriteFile(dataDir / "a.ab", "a");
    WriteFile(dataDir / "b.ab", "b-rotten");  // the list vouches for it: no digest at launch
    // The package holds an older b.ab: it must never stand in for the release's.
    auto& m = Check({{"a.ab", "a"}, {"b.ab", "b"}}, {{"b.ab", "b-old"}}, false);
    EXPECT_EQ(m.ReportDamagedCopy("zz.ab", "not listed"), Game::VersionMgr::DamagedCopy::NotListed);
    EXPECT_EQ(m.ReportDamagedCopy("b.ab", "the bundle cannot be opened"),
              Game::VersionMgr::DamagedCopy::FetchedAgain);
    EXPECT_TRUE(m.CheckFileIsInVersionFile("b.ab"));
    EXPECT_TRUE(m.FetchingAgain());
    EXPECT_TRUE(log->Contains("Downloaded copy b.ab is damaged (the bundle cannot be opened); it "
                              "is removed and fetched again"));
    for (int i = 0; i < 20 && m.FetchingAgain(); ++i) Tick(1, kDt);
    EXPECT_FALSE(m.FetchingAgain());
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b");
    EXPECT_EQ(fake->CountSent(Url("b.ab")), 1u);
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 0u);
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), listed);
    EXPECT_TRUE(log->Contains("Downloaded copy b.ab is fetched again"));
    EXPECT_FALSE(PanelShown());
}

TEST_F(UpdateDownloadTest, ADamagedCopyOfALaterReleaseThanTheServersIsNotFetchedInAnotherVersion) {
    // The server went back to 1.0.3; the downloaded release is 1.0.4.
    const std::string listed = "version,1.0.4\nb.ab," + Md5Hex("b-4") + "\n";
    WriteDownloadedList(listed);
    WriteFile(dataDir / "b.ab", "b-rotten");
    auto& m = Check({{"b.ab", "b-3"}}, {{"b.ab", "b-2"}}, false);
    EXPECT_EQ(m.ReportDamagedCopy("b.ab", "the bundle cannot be opened"),
              Game::VersionMgr::DamagedCopy::FetchedAgain);
    EXPECT_FALSE(m.FetchingAgain());
    EXPECT_TRUE(log->Contains("Downloaded copy b.ab cannot be fetched again: the server list names "
                              "another version of it (" + Md5Hex("b-3") +
                              "), the downloaded list records " + Md5Hex("b-4")));
    EXPECT_EQ(fake->CountSent(Url("b.ab")), 0u);
    EXPECT_TRUE(m.CheckFileIsInVersionFile("b.ab"));
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), listed);
}

TEST_F(UpdateDownloadTest, ADamagedCopyThatThePackageHoldsAsItIsLeavesTheListForThePackage) {
    WriteDownloadedList(ListText{"1.0.3", {{"a.ab", Md5Hex("a")}, {"b.ab", Md5Hex("b")}}}.Text());
    WriteFile(dataDir / "a.ab", "a");
    WriteFile(dataDir / "b.ab", "b-rotten");
    auto& m = Check({{"a.ab", "a"}, {"b.ab", "b"}}, {{"b.ab", "b"}}, false);
    EXPECT_EQ(m.ReportDamagedCopy("b.ab", "the bundle cannot be opened"),
              Game::VersionMgr::DamagedCopy::PackageServes);
    EXPECT_FALSE(m.CheckFileIsInVersionFile("b.ab"));
    EXPECT_FALSE(m.FetchingAgain());
    EXPECT_FALSE(fs::exists(dataDir / "b.ab"));
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), "version,1.0.3\na.ab," + Md5Hex("a") + "\n");
    EXPECT_TRUE(log->Contains("Downloaded copy b.ab is damaged (the bundle cannot be opened); it "
                              "is removed and the package's copy of the same file serves"));
}

TEST_F(UpdateDownloadTest, ACopyThatCannotBeReadNeedsTheUpdateAndIsReplaced) {
    // Reading this "file" fails with an I/O error, as a damaged sector does.
    fs::create_symlink("/proc/self/mem", dataDir / "b.ab");
    auto& m = Check({{"a.ab", "a"}, {"b.ab", "b"}}, {{"b.ab", "b-old"}});
    EXPECT_EQ(Paths(m.listNeedUpdate()), (std::vector<std::string>{"a.ab", "b.ab"}));
    EXPECT_TRUE(log->ContainsSubstring("Read stored copy error: b.ab"));
    EXPECT_TRUE(log->ContainsSubstring("it is fetched again"));
    Download(m);
    ASSERT_EQ(ended, 1);
    EXPECT_FALSE(fs::is_symlink(dataDir / "b.ab"));
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b");
}

TEST_F(UpdateDownloadTest, TemporariesOfInterruptedWritesAreRemovedBeforeTheCheck) {
    WriteFile(dataDir / "a.ab.tmp-Ab12Cd", "half a bundle");
    WriteFile(dataDir / "ui/panels/main.ab.tmp-zzzzzz", "half");
    WriteFile(dataDir / "version.txt.tmp-000000", "half a list");
    // Not of our naming: stay.
    WriteFile(dataDir / "notes.tmp-12", "keep");
    WriteFile(dataDir / "identity.json.4711.tmp", "the Java side's");
    WriteFile(dataDir / "a.ab.tmp-Ab12Cd.bak", "keep");
    Check({{"a.ab", "a"}});
    EXPECT_FALSE(fs::exists(dataDir / "a.ab.tmp-Ab12Cd"));
    EXPECT_FALSE(fs::exists(dataDir / "ui/panels/main.ab.tmp-zzzzzz"));
    EXPECT_FALSE(fs::exists(dataDir / "version.txt.tmp-000000"));
    EXPECT_TRUE(fs::exists(dataDir / "notes.tmp-12"));
    EXPECT_TRUE(fs::exists(dataDir / "identity.json.4711.tmp"));
    EXPECT_TRUE(fs::exists(dataDir / "a.ab.tmp-Ab12Cd.bak"));
}

// Partial downloads are kept to be resumed; one that no list will ever resume again goes
// at the first check, unless a transfer is writing it right now.
TEST_F(UpdateDownloadTest, PartialDownloadsNoListResumesAreRemovedAtTheFirstCheck) {
    auto part = [&](const std::string& target, const std::string& bytes) {
        return dataDir / (target + "." + Md5Hex(bytes) + ".part");
    };
    auto meta = [](fs::path p) { return p += ".meta"; };
    const fs::path oldA = part("a.ab", "a-old"), currentA = part("a.ab", "a"),
                   oldB = part("ui/b.ab", "b-old"), lockedC = part("c.ab", "c-old"),
                   orphanMeta = meta(part("d.ab", "d-old")), packageOnly = part("p.ab", "p-new"),
                   unknown = part("level/x.ab", "x"), notOurs = dataDir / "e.ab.part";
    for (const fs::path& p : {oldA, currentA, oldB, lockedC, packageOnly, unknown, notOurs})
        WriteFile(p, "some bytes");
    for (const fs::path& p : {meta(oldA), meta(currentA), orphanMeta})
        WriteFile(p, "ETag: \"1\"\n");
    // A transfer holds its partial locked while it writes it.
    const int fd = ::open(lockedC.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    auto& m = Check({{"a.ab", "a"}, {"ui/b.ab", "b"}, {"c.ab", "c"}, {"d.ab", "d"}},
                    {{"p.ab", "p"}});
    ::close(fd);
    EXPECT_EQ(m.listNeedUpdate().size(), 4u);
    for (const fs::path& p : {oldA, meta(oldA), oldB, orphanMeta, packageOnly}) {
        EXPECT_FALSE(fs::exists(p)) << p;
    }
    // The server's digest (resumed by the download), a locked one, one no update list
    // knows (the on-demand downloader's, perhaps), and a name not of that form.
    for (const fs::path& p : {currentA, meta(currentA), lockedC, unknown, notOurs}) {
        EXPECT_TRUE(fs::exists(p)) << p;
    }
    for (const fs::path& p : {oldA, oldB, part("d.ab", "d-old"), packageOnly})
        EXPECT_TRUE(log->Contains("Removed the partial download of another version: " + p.string()))
            << p;
    EXPECT_FALSE(log->ContainsSubstring(lockedC.string()));
}

TEST_F(UpdateDownloadTest, GoodCopiesAreListedWhenNothingIsLeftToFetch) {
    // A download cut short before its list was written left both files good.
    WriteFile(dataDir / "a.ab", "a");
    WriteFile(dataDir / "b.ab", "b-new");
    Check({{"a.ab", "a"}, {"b.ab", "b-new"}}, {{"b.ab", "b-old"}}, false);
    EXPECT_EQ(ReadFile(dataDir / "version.txt"),
              "version,1.0.3\na.ab," + Md5Hex("a") + "\nb.ab," + Md5Hex("b-new") + "\n");
    // The next launch trusts the list: no comparison, nothing digested.
    log->Clear();
    auto& next = Check({{"a.ab", "a"}, {"b.ab", "b-new"}}, {{"b.ab", "b-old"}}, false);
    EXPECT_FALSE(log->ContainsSubstring("listNeedUpdate Count"));
    EXPECT_TRUE(next.CheckFileIsInVersionFile("a.ab"));
    EXPECT_TRUE(next.CheckFileIsInVersionFile("b.ab"));
}

TEST_F(UpdateDownloadTest, TheEndFlushesOnlyWhatThisUpdateStoredOrNewlyRecorded) {
    // x is vouched for by the old list with the digest the server still lists: the end of
    // the update has no reason to touch it (here it even vanished meanwhile).
    WriteDownloadedList(ListText{"1.0.2", {{"x.ab", Md5Hex("x")}}}.Text());
    WriteFile(dataDir / "x.ab", "x");
    Script("b.ab", {FakeTransport::Reply::Held()});
    auto& m = Check({{"x.ab", "x"}, {"b.ab", "b"}});
    ASSERT_EQ(Paths(m.listNeedUpdate()), std::vector<std::string>{"b.ab"});
    m.DownLoadFiles({}, [this] { ++ended; });
    Tick(1, kDt);
    fs::remove(dataDir / "x.ab");
    ASSERT_TRUE(fake->Complete(Url("b.ab"), FakeTransport::Reply::Ok("b")));
    for (int i = 0; i < 5 && !ended; ++i) Tick(1, kDt);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(PanelShown());
    EXPECT_EQ(ReadFile(dataDir / "version.txt"),
              "version,1.0.3\nx.ab," + Md5Hex("x") + "\nb.ab," + Md5Hex("b") + "\n");
}

TEST_F(UpdateDownloadTest, ANewCheckOnAUsedManagerFetchesFromTheStartOfItsList) {
    // The first check fetched two files; a later retry (a release published meanwhile,
    // at a new download base) changes one of them again.
    const std::string base2 = "http://cdn.test/res2/";
    ServeRelease2(base2, ListText{"1.0.4", {{"a.ab", Md5Hex("a")}, {"b.ab", Md5Hex("b2")}}},
                  {{"b.ab", "b2"}});
    auto& m = Check({{"a.ab", "a"}, {"b.ab", "b"}});
    Download(m);
    ASSERT_EQ(ended, 1);
    ASSERT_EQ(m._downloadIndex, 2);
    std::optional<bool> result;
    m.StartCheckVersion([&](bool r) { result = r; });
    Tick(3, kDt);
    ASSERT_EQ(result, true);
    EXPECT_EQ(m._downloadIndex, 0);
    EXPECT_EQ(Paths(m.listNeedUpdate()), std::vector<std::string>{"b.ab"});
    ended = 0;
    Download(m);
    ASSERT_EQ(ended, 1);
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b2");
    EXPECT_EQ(fake->CountSent(Url("b.ab")), 1u);
    EXPECT_EQ(fake->CountSent(base2 + "b.ab"), 1u);
    EXPECT_EQ(ReadFile(dataDir / "version.txt"),
              "version,1.0.4\na.ab," + Md5Hex("a") + "\nb.ab," + Md5Hex("b2") + "\n");
}

TEST_F(UpdateDownloadTest, AfterAFileFailsItsBoundTheRetryUsesTheNewReleaseAndKeepsStoredFiles) {
    Game::RetrySettings s;
    s.maxFailures = 2;
    Script("b.ab", {FakeTransport::Reply::Status(404)});  // the release was replaced
    // The new release (another download base) names another b; a is unchanged.
    const std::string base2 = "http://cdn.test/res2/";
    ServeRelease2(base2,
                  ListText{"1.0.4", {{"a.ab", Md5Hex("a")}, {"b.ab", Md5Hex("b-fixed")}}},
                  {{"b.ab", "b-fixed"}});
    auto& m = Check({{"a.ab", "a"}, {"b.ab", "b"}}, {}, true, s);
    Download(m, 100);
    ASSERT_EQ(ended, 0);
    ASSERT_TRUE(PanelShown());
    ASSERT_EQ(ReadFile(dataDir / "a.ab"), "a");
    ASSERT_TRUE(m.Resume());
    for (int i = 0; i < 40 && !ended; ++i) Tick(1, kDt);
    ASSERT_EQ(ended, 1);
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 1u);  // kept, not fetched again
    EXPECT_EQ(fake->CountSent(base2 + "a.ab"), 0u);
    EXPECT_EQ(ReadFile(dataDir / "b.ab"), "b-fixed");
    EXPECT_EQ(ReadFile(dataDir / "version.txt"),
              "version,1.0.4\na.ab," + Md5Hex("a") + "\nb.ab," + Md5Hex("b-fixed") + "\n");
}

class RecordedCopyTest : public UpdateDownloadTest {
protected:
    // A good copy that the comparison records (`packaged`: the package holds an older
    // digest; else the package lacks it) may still be unflushed from the run that
    // stored it. It vanishes before the list is written: the flush before the list
    // fails, so no list vouches for it.
    void Run(bool packaged) {
        WriteFile(dataDir / "r.ab", "r-new");
        Script("b.ab", {FakeTransport::Reply::Held()});
        std::map<std::string, std::string> package;
        if (packaged) package["r.ab"] = "r-old";
        auto& m = Check({{"r.ab", "r-new"}, {"b.ab", "b"}}, package);
        ASSERT_EQ(Paths(m.listNeedUpdate()), std::vector<std::string>{"b.ab"});
        ASSERT_TRUE(m.CheckFileIsInVersionFile("r.ab"));
        m.DownLoadFiles({}, [this] { ++ended; });
        Tick(1, kDt);
        fs::remove(dataDir / "r.ab");
        ASSERT_TRUE(fake->Complete(Url("b.ab"), FakeTransport::Reply::Ok("b")));
        for (int i = 0; i < 5; ++i) Tick(1, kDt);
        EXPECT_EQ(ended, 0);
        EXPECT_TRUE(PanelShown());
        EXPECT_FALSE(DownloadedListExists());
        EXPECT_TRUE(log->ContainsSubstring("write download file to disk exception"));

        WriteFile(dataDir / "r.ab", "r-new");
        ASSERT_TRUE(m.Resume());
        for (int i = 0; i < 20 && !ended; ++i) Tick(1, kDt);
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(ReadFile(dataDir / "version.txt"),
                  "version,1.0.3\nr.ab," + Md5Hex("r-new") + "\nb.ab," + Md5Hex("b") + "\n");
    }
};

TEST_F(RecordedCopyTest, APackagedFileWithANewerCopyIsFlushedBeforeTheList) {
    Run(true);
}

TEST_F(RecordedCopyTest, AFileThePackageLacksWithAGoodCopyIsFlushedBeforeTheList) {
    Run(false);
}

// Lowers the file-size limit of this process, so a write stops part-way as on a
// full disk, and ignores the signal that would end the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(UpdateDownloadTest, AWriteThatStopsPartWayLeavesTheOldFileWhole) {
    const std::string oldBytes(8192, 'o');
    WriteFile(dataDir / "big.ab", oldBytes);
    const std::string newBytes(8192, 'n');
    auto& m = Check({{"big.ab", newBytes}});
    {
        FileSizeLimit limit(1000);
        Download(m, 10);
    }
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(PanelShown());
    EXPECT_EQ(ReadFile(dataDir / "big.ab"), oldBytes);
    for (const auto& e : fs::directory_iterator(dataDir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    ASSERT_TRUE(m.Resume());
    for (int i = 0; i < 10 && !ended; ++i) Tick(1, kDt);
    EXPECT_EQ(ReadFile(dataDir / "big.ab"), newBytes);
}

TEST_F(UpdateDownloadTest, AssetStepRecordsEveryServerFileAndEndsOneFrameAfterTheCodeLoaded) {
    int64_t loadedFrame = -1, endFrame = -1;
    Game::VersionMgr::InitAotHook() = [&] { loadedFrame = engine->FrameCount(); };
    auto& m = Check({{"a.ab", "a"}, {"b.ab", "b"}}, {{"a.ab", "a"}});
    m.dicDownLoadPath.TryAdd("b.ab", "kept");  // a path already there keeps its digest
    m.LoadAllAsset([&] { endFrame = engine->FrameCount(); });
    EXPECT_EQ(loadedFrame, engine->FrameCount());
    EXPECT_EQ(endFrame, -1);
    Tick(1, kDt);
    EXPECT_EQ(endFrame, loadedFrame + 1);
    EXPECT_EQ(Table(m.dicDownLoadPath), (std::vector<std::pair<std::string, std::string>>{
                                            {"b.ab", "kept"}, {"a.ab", Md5Hex("a")}}));
}

TEST_F(UpdateDownloadTest, AManagerOnAPartOfItsOwnDownloadsWithThatPartsSettings) {
    Game::VersioningContext own;
    own.download.concurrency = 1;
    own.retry.maxFailures = 2;
    own.retry.jitter = 0;
    part = &own;
    Script("a.ab", {FakeTransport::Reply::ConnectionFailure("down")});
    auto& m = Check({{"a.ab", "a"}, {"b.ab", "b"}});
    EXPECT_EQ(m.concurrency(), 1);
    Download(m, 100);
    // Its part's bound (two attempts, not five) and one file at a time: b.ab waited for a.ab.
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 2u);
    EXPECT_EQ(fake->CountSent(Url("b.ab")), 0u);
    EXPECT_TRUE(m.HasStoppedStep());
    EXPECT_TRUE(log->ContainsSubstring("Download of a.ab failed 2 times"));
    // The process part is left as a new process has it.
    const Game::VersioningContext fresh;
    EXPECT_EQ(Game::DownloadWindow::DefaultSettings().concurrency, fresh.download.concurrency);
    EXPECT_EQ(Game::RetryPolicy::DefaultSettings().maxFailures, fresh.retry.maxFailures);
}

TEST_F(UpdateDownloadTest, AManagerOnAPartOfItsOwnLoadsTheCodeThroughThatPartsHook) {
    Game::VersioningContext own;
    int ownLoads = 0, processLoads = 0;
    own.initAot = [&] { ++ownLoads; };
    Game::VersionMgr::InitAotHook() = [&] { ++processLoads; };
    part = &own;
    auto& m = Check({{"a.ab", "a"}}, {{"a.ab", "a"}}, false);
    bool ended = false;
    m.LoadAllAsset([&] { ended = true; });
    Tick(1, kDt);
    EXPECT_TRUE(ended);
    EXPECT_EQ(ownLoads, 1);
    EXPECT_EQ(processLoads, 0);
}

TEST_F(UpdateDownloadTest, AssetStepLoadsTheHotUpdateCodeThroughTheInstalledLoader) {
    // The hot-update loader sits above this folder: nothing is installed until
    // the launch installs it (GameEntryTest), as it is here.
    EXPECT_FALSE(initialAotHook);
    // The real loader: without any content bundle it refuses to go on, so loadEnd
    // never runs and the launch does not reach the hand-over.
    Game::VersionMgr::InitAotHook() = [] { Kavri::Hot::HotDllMgr::InitAot(); };
    auto& m = Check({{"a.ab", "a"}}, {{"a.ab", "a"}}, false);
    bool ended = false;
    m.LoadAllAsset([&] { ended = true; });
    Tick(3, kDt);
    EXPECT_FALSE(ended);
    EXPECT_TRUE(log->ContainsSubstring("Assembly-CSharp.dll"));
    EXPECT_EQ(aotLoads, 0);
}

}  // namespace
