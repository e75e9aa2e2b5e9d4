// The update download as a unit, on the scripted transport with real files in a temporary
// persistent directory: each file stored in list order and the list written once all are
// durable, each failure handed on as one value, and damaged copies fetched again.
#include <gtest/gtest.h>

#include "platform/engine/Files.h"
#include "versioning/StepWorld.h"
#include "versioning/UpdateDownload.h"

namespace {

using Game::DamagedCopy;
using Game::FailureKind;
using Game::Step;
using Game::StepFailure;
using plat::http::FakeTransport;
using versiontest::ListText;
using versiontest::Md5Hex;
using versiontest::ReadFile;

constexpr const char* kBase = versiontest::kStepBase;

class UpdateDownloadStepTest : public versiontest::StepWorld {
protected:
    void SetUp() override {
        StepWorld::SetUp();
        download.emplace(*context, *lists, downloaded);
        Game::RetrySettings once;
        once.maxFailures = 1;
        download->SetRetryPolicy(Game::RetryPolicy(once, [] { return 0.0; }));
    }
    void TearDown() override {
        plat::engine::SetFreeBytesForTests({});
        download.reset();
        StepWorld::TearDown();
    }
    static std::string Url(const std::string& path) { return Game::GameDefine::ResURL + path; }

    struct File {
        std::string path, bytes;
        // Its answers in order (the last stays); none: its bytes.
        std::vector<FakeTransport::Reply> replies = {};
    };
    // The server list of release 1.0.3 naming `files`, read with the package list 1.0.2;
    // the files to fetch are all of them.
    void ServeRelease(const std::vector<File>& files) {
        ListText server{"1.0.3", {}};
        for (const File& f : files) {
            server.entries.emplace_back(f.path, Md5Hex(f.bytes));
            if (f.replies.empty()) fake->On(Url(f.path), FakeTransport::Reply::Ok(f.bytes));
            for (const auto& reply : f.replies) fake->On(Url(f.path), reply);
        }
        fake->On(Url("Version.txt"), FakeTransport::Reply::Ok(server.Text()));
        ReadLists();
        ASSERT_EQ(reads, 1);
        toFetch = lists->listFile();
        context->watched.clear();
        context->bars.clear();
    }
    // Runs the download of toFetch from `index` until it wrote its list or failed.
    void Download(size_t index = 0) {
        Game::UpdateDownload::Events events;
        events.stored = [this](size_t i) { stored.push_back(i); };
        events.listed = [this] { ++listed; };
        download->Start(toFetch, recorded, index, std::move(events));
        for (int i = 0; i < 20 && listed == 0 && context->failures.empty(); ++i) Tick();
    }

    std::optional<Game::UpdateDownload> download;
    std::vector<Game::ResItem> toFetch;
    std::vector<std::string> recorded;
    std::vector<size_t> stored;
    int listed = 0;
};

TEST_F(UpdateDownloadStepTest, EachFileIsStoredInListOrderThenTheListNamesThemAll) {
    ServeRelease({{"a.ab", "a-1"}, {"d/b.ab", "b-1"}, {"c.ab", "c-1"}});
    downloaded.Set("gone.ab", Md5Hex("old"));  // of another release: it leaves the list
    Download();
    EXPECT_TRUE(context->failures.empty());
    EXPECT_EQ(stored, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(ReadFile(dataDir / "d/b.ab"), "b-1");
    const std::string list =
        ListText{"1.0.3",
                 {{"a.ab", Md5Hex("a-1")}, {"d/b.ab", Md5Hex("b-1")}, {"c.ab", Md5Hex("c-1")}}}
            .Text();
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), list);
    EXPECT_EQ(lists->listVersion(), "1.0.3");
    EXPECT_EQ(context->bars,
              std::vector<float>{0.4f});  // the start; each file's bar is the owner's
    EXPECT_EQ(context->watched,
              (std::vector<std::string>{"the download", "the flush before the downloaded list"}));
}

TEST_F(UpdateDownloadStepTest, AResumedDownloadFetchesOnlyTheRest) {
    ServeRelease({{"a.ab", "a-1"}, {"b.ab", "b-1"}});
    versiontest::WriteFile(dataDir / "a.ab", "a-1");  // stored by the attempt that stopped
    Download(1);
    EXPECT_TRUE(context->failures.empty());
    EXPECT_EQ(stored, (std::vector<size_t>{1}));
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 0u);
    EXPECT_EQ(context->bars, std::vector<float>{0.5f});
    EXPECT_EQ(listed, 1);
}

struct FailureRow {
    std::string name;
    FakeTransport::Reply reply;  // for the second file
    FailureKind kind;
    std::string detailFragment;
};

TEST_F(UpdateDownloadStepTest, AFileThatCannotBeHadStopsWithOneValueAndNoList) {
    const std::vector<FailureRow> rows = {
        {"NotFound", FakeTransport::Reply::Status(404), FailureKind::HttpStatus, "HTTP 404 from "},
        {"Unreachable", FakeTransport::Reply::ConnectionFailure("no route"), FailureKind::Network,
         "/b.ab: "},
        {"WrongBytes", FakeTransport::Reply::Ok("not b"), FailureKind::ServerContent, "/b.ab: "},
    };
    for (const FailureRow& row : rows) {
        // A base of its own: the fake keeps the last reply of a URL for every later request.
        Game::GameDefine::ResURL = std::string(kBase) + row.name + "/";
        context->failures.clear();
        ServeRelease({{"a.ab", "a-1"}, {"b.ab", "b-1", {row.reply}}});
        stored.clear();
        Download();
        EXPECT_EQ(stored, std::vector<size_t>{0}) << row.name;
        EXPECT_EQ(listed, 0) << row.name;
        ASSERT_EQ(context->failures.size(), 1u) << row.name;
        const StepFailure& f = context->failures[0];
        EXPECT_EQ(f.step, Step::Download) << row.name;
        EXPECT_EQ(f.halt, StepFailure::Halt::Panel) << row.name;
        EXPECT_FALSE(f.line.empty()) << row.name;
        ASSERT_TRUE(f.cause) << row.name;
        EXPECT_EQ(f.cause->kind, row.kind) << row.name << ": " << f.cause->detail;
        EXPECT_NE(f.cause->detail.find(row.detailFragment), std::string::npos) << f.cause->detail;
        EXPECT_FALSE(DownloadedListExists()) << row.name;
    }
}

TEST_F(UpdateDownloadStepTest, AnUpdateTheFolderCannotHoldStopsBeforeItsFirstByte) {
    fake->On(Url("Version.txt.sizes"), FakeTransport::Reply::Ok("version,1.0.3\na.ab,3000000\n"));
    plat::engine::SetFreeBytesForTests([](const std::string&) { return uint64_t{1000000}; });
    ServeRelease({{"a.ab", "a-1"}});
    Download();
    ASSERT_EQ(context->failures.size(), 1u);
    const StepFailure& f = context->failures[0];
    EXPECT_EQ(f.step, Step::Download);
    ASSERT_TRUE(f.cause);
    EXPECT_EQ(f.cause->kind, FailureKind::LocalStorage);
    EXPECT_EQ(f.line, "DownLoadFiles: " + f.cause->detail);
    EXPECT_EQ(f.line.rfind("DownLoadFiles: the update needs 3.0 MB, 1.0 MB are free", 0), 0u)
        << f.line;
    EXPECT_EQ(fake->CountSent(Url("a.ab")), 0u);
}

TEST_F(UpdateDownloadStepTest, ADamagedCopyIsServedByThePackageOrFetchedAgainOnce) {
    ServeRelease({{"a.ab", "a-1"}, {"p.ab", "p-1"}});
    Download();
    ASSERT_EQ(listed, 1);
    package.Set("p.ab", Md5Hex("p-1"));  // the package holds the very file the list records

    EXPECT_EQ(download->ReportDamaged("x.ab", "unreadable"), DamagedCopy::NotListed);

    EXPECT_EQ(download->ReportDamaged("p.ab", "unreadable"), DamagedCopy::PackageServes);
    EXPECT_FALSE(downloaded.Contains("p.ab"));
    EXPECT_FALSE(std::filesystem::exists(dataDir / "p.ab"));
    const std::string list = ListText{"1.0.3", {{"a.ab", Md5Hex("a-1")}}}.Text();
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), list);

    // Newer than the package's: removed and fetched again at once, outside the asset step.
    versiontest::WriteFile(dataDir / "a.ab", "torn");
    EXPECT_EQ(download->ReportDamaged("a.ab", "wrong digest"), DamagedCopy::FetchedAgain);
    EXPECT_TRUE(download->FetchingAgain());
    for (int i = 0; i < 10 && download->FetchingAgain(); ++i) Tick();
    EXPECT_FALSE(download->FetchingAgain());
    EXPECT_EQ(ReadFile(dataDir / "a.ab"), "a-1");
    EXPECT_TRUE(log->Contains("Downloaded copy a.ab is fetched again"));
    EXPECT_EQ(download->refetchError(), std::nullopt);

    // Damaged again after its fetch: the server's file itself is bad; nothing waits on it.
    EXPECT_EQ(download->ReportDamaged("a.ab", "wrong digest"), DamagedCopy::FetchedAgain);
    ASSERT_EQ(context->failures.size(), 1u);
    const StepFailure& f = context->failures[0];
    EXPECT_EQ(f.halt, StepFailure::Halt::None);
    ASSERT_TRUE(f.cause);
    EXPECT_EQ(f.cause->kind, FailureKind::ServerContent);
    EXPECT_EQ(download->refetchError(), f.line);
    EXPECT_EQ(f.line,
              "Downloaded copy a.ab is damaged again after it was fetched again (wrong digest)");
}

TEST_F(UpdateDownloadStepTest, DuringTheAssetStepAFailedFetchAgainIsOnlyKeptForTheStep) {
    ServeRelease(
        {{"a.ab", "a-1", {FakeTransport::Reply::Ok("a-1"), FakeTransport::Reply::Status(404)}}});
    Download();
    ASSERT_EQ(listed, 1);
    download->BeginAssetStep();
    download->SetInAssetStep(true);
    EXPECT_EQ(download->ReportDamaged("a.ab", "unreadable"), DamagedCopy::FetchedAgain);
    EXPECT_FALSE(download->Refetching());  // the step starts it once its load has run
    download->SetInAssetStep(false);
    download->StartRefetch();
    download->SetInAssetStep(true);
    for (int i = 0; i < 10 && download->Refetching(); ++i) Tick();
    ASSERT_EQ(context->failures.size(), 1u);
    const StepFailure& f = context->failures[0];
    EXPECT_EQ(f.line, "");  // the asset step logs it when it ends
    EXPECT_EQ(f.halt, StepFailure::Halt::None);
    ASSERT_TRUE(f.cause);
    EXPECT_EQ(f.cause->kind, FailureKind::HttpStatus);
    ASSERT_TRUE(download->refetchError());
    EXPECT_FALSE(download->refetchError()->empty());
}

}  // namespace
