// The version check on the scripted transport (frame-exact), with real files in
// a temporary persistent directory and a real zip app package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>
#include <utility>

#include "versioning/LaunchFailure.h"
#include "platform/testing/FakeTransport.h"
#include "versioning/VersionWorld.h"

namespace {

using plat::http::FakeTransport;
using versiontest::ListText;
using versiontest::Md5Hex;
using versiontest::ReadFile;
using versiontest::WriteFile;
namespace fs = std::filesystem;

constexpr const char* kResUrl = "http://cdn.test/res/";

class VersionCheckTest : public versiontest::VersionWorld {
protected:
    void SetUp() override {
        VersionWorld::SetUp();
        StartFakeBridge();
        RegisterController();
        Tick();  // the screen's first frame
        bars.clear();
    }

    void ServeServerList(const std::string& text) {
        fake->On(std::string(kResUrl) + "Version.txt", FakeTransport::Reply::Ok(text));
    }

    // The update server's answer to every version query of this test.
    void ServeQuery(FakeTransport::Reply reply) {
        queryServed = true;
        fake->On(Game::GameDefine::ServerURL() + "/u3dupdate*", std::move(reply));
    }
    void ServeQuery() {
        ServeQuery(FakeTransport::Reply::Ok(R"({"code":0,"ecp":0,"url":")" + std::string(kResUrl) +
                                            R"(","data":{"url":")" + kResUrl + R"("}})"));
    }

    // Starts a check on a new manager and runs frames until its callback (at most 20).
    std::optional<bool> RunCheck() {
        if (!queryServed) ServeQuery();
        auto& m = NewManager();
        std::optional<bool> result;
        m.StartCheckVersion([&](bool r) { result = r; });
        for (int i = 0; i < 20 && !result; ++i) Tick();
        return result;
    }

    FakeTransport::Installed fake = FakeTransport::Install();
    bool queryServed = false;
};

// ---- the decisions, as a table ----

struct Row {
    std::string name;
    ListText server;
    ListText package;
    std::optional<ListText> downloaded;
    std::map<std::string, std::string> copies;  // files already in the persistent directory
    bool expected;
    std::vector<std::string> needUpdate;
    std::vector<std::pair<std::string, std::string>> local;  // dicDownLoadLocalPath after
    bool md5Compared;
    bool downloadedListKept;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::vector<Row> Rows() {
    const std::string a = Md5Hex("a-1"), b1 = Md5Hex("b-1"), b2 = Md5Hex("b-2"), c = Md5Hex("c-1"),
                      d = Md5Hex("d-1");
    std::vector<Row> rows;
    // First launch: a file that the package holds unchanged is not fetched.
    rows.push_back({"FirstLaunchFetchesWhatThePackageLacks",
                    {"1.0.3", {{"a.ab", a}, {"b.ab", b2}, {"c.ab", c}}},
                    {"1.0.2", {{"a.ab", a}, {"b.ab", b1}}},
                    std::nullopt,
                    {},
                    true,
                    {"b.ab", "c.ab"},
                    {},
                    true,
                    false});
    // The same lists with CR LF line ends: the same decisions.
    rows.push_back({"CrLfServerListDecidesTheSame",
                    {"1.0.3", {{"a.ab", a}, {"b.ab", b2}, {"c.ab", c}}, "\r\n"},
                    {"1.0.2", {{"a.ab", a}, {"b.ab", b1}}, "\r\n"},
                    std::nullopt,
                    {},
                    true,
                    {"b.ab", "c.ab"},
                    {},
                    true,
                    false});
    rows.push_back({"NumericComponentsNotTextOrder",
                    {"1.0.10", {{"a.ab", a}, {"c.ab", c}}},
                    {"1.0.9", {{"a.ab", a}}},
                    std::nullopt,
                    {},
                    true,
                    {"c.ab"},
                    {},
                    true,
                    false});
    // The package caught up: the downloaded list goes, everything from the package.
    rows.push_back({"EqualVersionsDeleteADownloadedListOfTheSameVersion",
                    {"1.0.3", {{"a.ab", a}}},
                    {"1.0.3", {{"a.ab", a}}},
                    ListText{"1.0.3", {{"b.ab", b2}}},
                    {{"b.ab", "b-2"}},
                    false,
                    {},
                    {},
                    false,
                    false});
    rows.push_back({"EqualVersionsKeepANewerDownloadedList",
                    {"1.0.3", {{"a.ab", a}}},
                    {"1.0.3", {{"a.ab", a}}},
                    ListText{"1.0.4", {{"b.ab", b2}}},
                    {{"b.ab", "b-2"}},
                    false,
                    {},
                    {{"b.ab", b2}},
                    false,
                    true});
    rows.push_back({"ServerNotNewerThanTheDownloadsComparesNothing",
                    {"1.0.3", {{"a.ab", a}, {"b.ab", b2}}},
                    {"1.0.2", {{"a.ab", a}, {"b.ab", b1}}},
                    ListText{"1.0.3", {{"b.ab", b2}}},
                    {},  // even a missing copy is not noticed: nothing is compared
                    false,
                    {},
                    {{"b.ab", b2}},
                    false,
                    true});
    // The server went back to an older release: the downloaded one stays whole, even the
    // files the older release has and the downloaded list does not name are not looked at.
    rows.push_back({"ServerOlderThanTheDownloadsComparesNothing",
                    {"1.0.3", {{"a.ab", a}, {"b.ab", b2}, {"c.ab", c}}},
                    {"1.0.2", {{"a.ab", a}, {"b.ab", b1}}},
                    ListText{"1.0.4", {{"b.ab", d}}},
                    {{"b.ab", "d-1"}},
                    false,
                    {},
                    {{"b.ab", d}},
                    false,
                    true});
    // Good downloaded copies are not fetched again and are recorded, the packaged file
    // changed on the server and the file outside the package alike (a download cut
    // short before its list was written must not lose the copies it stored).
    rows.push_back({"GoodDownloadedCopiesAreNotFetchedAgain",
                    {"1.0.3", {{"b.ab", b2}, {"c.ab", c}, {"d.ab", d}}},
                    {"1.0.2", {{"b.ab", b1}}},
                    std::nullopt,
                    {{"b.ab", "b-2"}, {"c.ab", "c-1"}, {"d.ab", "stale"}},
                    true,
                    {"d.ab"},
                    {{"b.ab", b2}, {"c.ab", c}},
                    true,
                    false});
    // A packaged file changed on the server with a stale copy is fetched.
    rows.push_back({"StalePackagedCopyIsFetched",
                    {"1.0.3", {{"b.ab", b2}}},
                    {"1.0.2", {{"b.ab", b1}}},
                    std::nullopt,
                    {{"b.ab", "b-1"}},
                    true,
                    {"b.ab"},
                    {},
                    true,
                    false});
    // The server reverted b.ab to the packaged bytes: the package serves it again,
    // not the old download (the other downloaded entry stays).
    rows.push_back({"RevertedFileIsServedByThePackage",
                    {"1.0.4", {{"b.ab", b1}, {"c.ab", c}}},
                    {"1.0.2", {{"b.ab", b1}}},
                    ListText{"1.0.3", {{"b.ab", b2}, {"c.ab", c}}},
                    {{"b.ab", "b-2"}, {"c.ab", "c-1"}},
                    false,
                    {},
                    {{"c.ab", c}},
                    true,
                    true});
    // Digests published in capitals compare equal to the stored copies' lowercase ones.
    auto upper = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    };
    rows.push_back({"UppercaseDigestsCompareAsLowercase",
                    {"1.0.3", {{"a.ab", upper(a)}, {"b.ab", upper(b2)}, {"c.ab", upper(c)}}},
                    {"1.0.2", {{"a.ab", upper(a)}, {"b.ab", b1}}},
                    std::nullopt,
                    {{"b.ab", "b-2"}},
                    true,
                    {"c.ab"},
                    {{"b.ab", b2}},
                    true,
                    false});
    // A newer list without entries: the comparison runs, finds nothing, logs no summary.
    rows.push_back({"NewerListWithoutEntries",
                    {"1.0.3", {}},
                    {"1.0.2", {{"a.ab", a}}},
                    std::nullopt,
                    {},
                    false,
                    {},
                    {},
                    false,
                    false});
    return rows;
}

class VersionCheckDecision : public VersionCheckTest, public testing::WithParamInterface<Row> {};

TEST_P(VersionCheckDecision, Table) {
    const Row& row = GetParam();
    ServeServerList(row.server.Text());
    WritePackageList(row.package.Text());
    if (row.downloaded) WriteDownloadedList(row.downloaded->Text());
    for (const auto& [path, bytes] : row.copies) WriteFile(dataDir / path, bytes);

    auto result = RunCheck();
    ASSERT_TRUE(result.has_value()) << "the check did not call back";
    EXPECT_EQ(*result, row.expected);
    EXPECT_EQ(Paths(mgr->listNeedUpdate()), row.needUpdate);
    EXPECT_EQ(Table(mgr->dicDownLoadLocalPath), row.local);
    EXPECT_EQ(log->ContainsSubstring("listNeedUpdate Count:"), row.md5Compared);
    EXPECT_EQ(DownloadedListExists(), row.downloadedListKept);
    EXPECT_FALSE(PanelShown());
    for (const auto& [path, md5] : row.local) EXPECT_TRUE(mgr->CheckFileIsInVersionFile(path));
}

INSTANTIATE_TEST_SUITE_P(Rows, VersionCheckDecision, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// A release spread over more folders than the check keeps open at once: every copy is
// still found where it is, and none where it is not (a folder missing, a folder where a
// file is, a copy that is a folder).
TEST_F(VersionCheckTest, CopiesAcrossHundredsOfFoldersAreEachFound) {
    ListText server{"1.0.3", {}}, package{"1.0.2", {}};
    std::vector<std::string> needUpdate;
    std::vector<std::pair<std::string, std::string>> local;
    for (int i = 0; i < 400; ++i) {
        // Folders in and out of order, some nested, a few entries at the root.
        std::string path = i % 50 == 0 ? "root" + std::to_string(i) + ".ab"
                                       : "f" + std::to_string(i * 7 % 300) + "/s" +
                                             std::to_string(i % 3) + "/x" + std::to_string(i) + ".ab";
        const std::string bytes = "new " + std::to_string(i);
        server.entries.emplace_back(path, Md5Hex(bytes));
        package.entries.emplace_back(path, Md5Hex("old " + std::to_string(i)));
        if (i % 3 == 0) {
            WriteFile(dataDir / path, bytes);
            local.emplace_back(path, Md5Hex(bytes));
        } else {
            if (i % 7 == 1) fs::create_directories(dataDir / path);
            needUpdate.push_back(path);
        }
    }
    WriteFile(dataDir / "blocked", "a file where a folder would be");
    server.entries.emplace_back("blocked/y.ab", Md5Hex("y"));
    needUpdate.push_back("blocked/y.ab");
    ServeServerList(server.Text());
    WritePackageList(package.Text());
    ASSERT_EQ(RunCheck(), true);
    EXPECT_EQ(Paths(mgr->listNeedUpdate()), needUpdate);
    EXPECT_EQ(Table(mgr->dicDownLoadLocalPath), local);
}

// Good copies the downloaded list did not name yet (a download cut short) are flushed and
// listed when nothing is left to fetch. Many of them are flushed while the frames go on:
// the list and the callback come once they are durable, the same either way.
TEST_F(VersionCheckTest, ManyRecordedCopiesAreFlushedWhileTheFramesGoOn) {
    ListText server{"1.0.3", {}}, package{"1.0.2", {}};
    std::string listed = "version,1.0.3\n";
    for (int i = 0; i < 100; ++i) {
        const std::string path = "d" + std::to_string(i % 7) + "/c" + std::to_string(i) + ".ab";
        const std::string bytes = "copy " + std::to_string(i);
        server.entries.emplace_back(path, Md5Hex(bytes));
        package.entries.emplace_back(path, Md5Hex("packed " + std::to_string(i)));
        WriteFile(dataDir / path, bytes);
        listed += path + "," + Md5Hex(bytes) + "\n";
    }
    ServeServerList(server.Text());
    WritePackageList(package.Text());
    ServeQuery();
    for (const double budget : {30.0, 0.0}) {
        fs::remove(dataDir / "version.txt");
        double& wait = Game::VersionMgr::FrameWaitBudget();
        const double saved = std::exchange(wait, budget);
        log->Clear();
        auto& m = NewManager();
        std::optional<bool> result;
        int comparedFrame = -1, resultFrame = -1;
        m.StartCheckVersion([&](bool r) { result = r; });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int frame = 0; !result && std::chrono::steady_clock::now() < deadline; ++frame) {
            Tick();
            if (comparedFrame < 0 && log->Contains("listNeedUpdate Count:0")) comparedFrame = frame;
            if (result) resultFrame = frame;
        }
        wait = saved;
        ASSERT_EQ(result, false) << budget;
        EXPECT_EQ(ReadFile(dataDir / "version.txt"), listed) << budget;
        EXPECT_EQ(m.dicDownLoadLocalPath.size(), 100u);
        ASSERT_GE(comparedFrame, 0);
        if (budget > 0)
            EXPECT_EQ(resultFrame, comparedFrame);
        else
            EXPECT_GT(resultFrame, comparedFrame) << "the frame waited for the flushes";
        EXPECT_FALSE(log->ContainsSubstring("write download file to disk exception"));
    }
}

// ---- the sequence and its records ----

TEST_F(VersionCheckTest, BarValuesFramesAndRecordsOfAFirstLaunch) {
    const std::string a = Md5Hex("a-1"), b = Md5Hex("b-2");
    ServeServerList(ListText{"1.0.3", {{"a.ab", a}, {"sub/b.ab", b}}, "\r\n"}.Text());
    WritePackageList(ListText{"1.0.2", {{"a.ab", a}}}.Text());
    ServeQuery();
    auto& m = NewManager();
    std::optional<bool> result;
    m.StartCheckVersion([&](bool r) { result = r; });
    EXPECT_EQ(bars, std::vector<float>{0.2f});
    ASSERT_EQ(fake->sent().size(), 1u);
    const auto& query = fake->sent()[0];
    EXPECT_EQ(query.method, "POST");
    EXPECT_EQ(query.url.rfind(Game::GameDefine::ServerURL() + "/u3dupdate?", 0), 0u);
    EXPECT_NE(query.url.find("&sign="), std::string::npos);
    EXPECT_EQ(query.HeaderValue("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(query.hasCertificateHandler);
    EXPECT_TRUE(log->Contains("CheckResVersion"));

    Tick();  // the answer: the server list is asked for, and its sizes beside it
    EXPECT_EQ(Game::GameDefine::ResURL, kResUrl);
    ASSERT_EQ(fake->sent().size(), 3u);
    EXPECT_EQ(fake->sent()[1].url, std::string(kResUrl) + "Version.txt.sizes");
    EXPECT_EQ(fake->sent()[2].url, std::string(kResUrl) + "Version.txt");
    EXPECT_FALSE(fake->sent()[2].hasCertificateHandler);
    Tick();  // the server list: read, then the package list is asked for
    EXPECT_EQ(bars, (std::vector<float>{0.2f, 0.23f, 0.28f}));
    EXPECT_EQ(Game::GameDefine::resVersion, "1.0.3\r");
    EXPECT_FALSE(result);
    Tick();  // the package list: the rest runs in this frame
    EXPECT_EQ(bars, (std::vector<float>{0.2f, 0.23f, 0.28f, 0.33f, 0.36f, 0.4f}));
    ASSERT_EQ(result, true);
    EXPECT_EQ(Game::GameDefine::baseVersion, "1.0.2");
    EXPECT_EQ(m.downCdnResVersion(), "1.0.3\r");
    ASSERT_EQ(m.listFile().size(), 2u);
    EXPECT_EQ(m.listFile()[1].res_url, std::string(kResUrl) + "sub/b.ab");
    EXPECT_EQ(m.listFile()[1].res_md5, b);  // no CR left in the digest
    EXPECT_EQ(Table(m.dicPackagePath),
              (std::vector<std::pair<std::string, std::string>>{{"a.ab", a}}));
    EXPECT_TRUE(log->Contains("NeedUpdate:sub/b.ab"));
    EXPECT_TRUE(log->Contains("listNeedUpdate Count:1"));
    EXPECT_FALSE(m.isDone);
}

// Our own list damaged on disk (a repeated path, a version line that is no version)
// would stop every launch at the same bytes: it is dropped, and the digests find the
// good copies again.
class DamagedDownloadedList : public VersionCheckTest,
                              public testing::WithParamInterface<std::string> {};

TEST_P(DamagedDownloadedList, IsDroppedAndCopiesAreCheckedByDigest) {
    const std::string a = Md5Hex("a-1"), b = Md5Hex("b-2");
    ServeServerList(ListText{"1.0.3", {{"a.ab", a}, {"b.ab", b}}}.Text());
    WritePackageList(ListText{"1.0.2", {{"a.ab", a}}}.Text());
    std::string text = GetParam();
    for (size_t at; (at = text.find("MD5")) != std::string::npos;) text.replace(at, 3, b);
    WriteDownloadedList(text);
    WriteFile(dataDir / "b.ab", "b-2");

    auto result = RunCheck();
    ASSERT_TRUE(result.has_value()) << "the check did not call back";
    EXPECT_FALSE(*result);
    EXPECT_TRUE(log->ContainsSubstring("Read downloaded list error:"));
    // Nothing is left to fetch: the list is written anew with the copy the digests found.
    EXPECT_EQ(ReadFile(dataDir / "version.txt"), "version,1.0.3\nb.ab," + b + "\n");
    EXPECT_FALSE(PanelShown());
    EXPECT_TRUE(mgr->CheckFileIsInVersionFile("b.ab"));
    EXPECT_FALSE(mgr->CheckFileIsInVersionFile("a.ab"));
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedDownloadedList,
                         testing::Values("version,1.0.3\nb.ab,MD5\nb.ab,MD5\n",
                                         "version,abc\nb.ab,MD5\n"));

TEST_F(VersionCheckTest, WithoutVersioningTheCallbackGetsFalseAndNothingIsSent) {
    Game::GameDefine::isVersion = false;
    auto& m = NewManager();
    std::vector<std::string> order;
    m.StartCheckVersion([&](bool r) {
        EXPECT_FALSE(r);
        order.push_back(log->Contains("CheckResVersion") ? "logged first" : "callback");
    });
    EXPECT_EQ(order, std::vector<std::string>{"callback"});
    EXPECT_TRUE(log->Contains("CheckResVersion"));
    EXPECT_TRUE(fake->sent().empty());
    EXPECT_TRUE(bars.empty());
}

TEST_F(VersionCheckTest, AnswerWithoutDataIsUsedAfterAParseErrorLine) {
    ServeQuery(FakeTransport::Reply::Ok(R"({"code":0,"ecp":0,"url":"http://cdn.test/res/"})"));
    ServeServerList(ListText{"1.0.2", {}}.Text());
    EXPECT_EQ(RunCheck(), false);
    EXPECT_EQ(Game::GameDefine::ResURL, kResUrl);
    EXPECT_TRUE(log->ContainsSubstring("解析错误:"));
}

TEST_F(VersionCheckTest, EncipheredAnswerIsOpenedByTheNativeSide) {
    // The payload's quotes are removed before the native side opens it.
    java->AnswerWith("getAesDncrypData", [](const plat::java::JavaArgs& args) {
        EXPECT_EQ(args.at(0).text(), "c2VhbGVk");
        return plat::java::JavaValue(
            std::optional<std::string>(R"({"data":{"status":"ok","url":"http://cdn.test/res/"}})"));
    });
    ServeQuery(FakeTransport::Reply::Ok(R"({"code":0,"ecp":1,"data":"c2VhbGVk"})"));
    ServeServerList(ListText{"1.0.2", {}}.Text());
    EXPECT_EQ(RunCheck(), false);
    EXPECT_EQ(Game::GameDefine::ResURL, kResUrl);
    EXPECT_EQ(java->CountOf("getAesDncrypData"), 1u);
    EXPECT_FALSE(log->ContainsSubstring("解析错误"));
}

TEST_F(VersionCheckTest, EncipheredAnswerThatCannotBeOpenedFallsBackToTheBody) {
    java->Answer("getAesDncrypData", std::optional<std::string>("not json"));
    ServeQuery(
        FakeTransport::Reply::Ok(R"({"code":0,"ecp":1,"data":"x","url":"http://cdn.test/res/"})"));
    ServeServerList(ListText{"1.0.2", {}}.Text());
    EXPECT_EQ(RunCheck(), false);
    EXPECT_TRUE(log->ContainsSubstring("解析错误:"));
    EXPECT_EQ(Game::GameDefine::ResURL, kResUrl);  // the body's own "url"
}

// ---- failures: one error line, the panel, and a retry that runs the step again ----

struct FailureCase {
    std::string name;
    FakeTransport::Reply query;
    std::optional<std::string> serverList;  // absent: the fetch fails
    std::string packageList;
    std::string errorFragment;
    bool retryByNewCheck;  // a failed query is retried by a new check
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class VersionCheckFailure : public VersionCheckTest,
                            public testing::WithParamInterface<FailureCase> {};

TEST_P(VersionCheckFailure, ShowsThePanelAndTheRetryRunsTheStepAgain) {
    const FailureCase& c = GetParam();
    // The failing answers first, then the good ones the retry meets once the cause
    // has gone away.
    const std::string a = Md5Hex("a-1"), n = Md5Hex("n");
    ServeQuery(c.query);
    ServeQuery(FakeTransport::Reply::Ok(R"({"ecp":0,"url":"http://cdn.test/res/","data":{}})"));
    if (!c.retryByNewCheck) {
        if (c.serverList)
            ServeServerList(*c.serverList);
        else
            fake->On(std::string(kResUrl) + "Version.txt", FakeTransport::Reply::Status(404));
    }
    ServeServerList(ListText{"1.0.3", {{"a.ab", a}, {"n.ab", n}}}.Text());
    fake->On(std::string(kResUrl) + "n.ab", FakeTransport::Reply::Held());
    WritePackageList(c.packageList);
    Game::LaunchFailures::Clear();
    StartLaunch();
    Game::VersionMgr* m = entry->versionManager();
    ASSERT_NE(m, nullptr);
    Tick(10);
    EXPECT_TRUE(PanelShown());
    EXPECT_TRUE(log->ContainsSubstring(c.errorFragment)) << c.errorFragment;
    EXPECT_EQ(m->stoppedStep(), c.retryByNewCheck ? Game::VersionMgr::Step::Query
                                                  : Game::VersionMgr::Step::Lists);
    // loading_scene_show, EnterGame, CheckVersion Begin, and the failure's own event
    EXPECT_EQ(java->CountOf("reportData"), 4u);
    ASSERT_TRUE(Game::LaunchFailures::Current()) << "no cause recorded";
    EXPECT_EQ(Game::LaunchFailures::Current()->detail.find('?'), std::string::npos)
        << Game::LaunchFailures::Current()->detail;
    Game::LaunchFailures::Clear();

    // The panel's retry finishes the check on the same manager, and the tables
    // filled by the first attempt do not meet their own paths again.
    WritePackageList(ListText{"1.0.2", {{"a.ab", a}}}.Text());
    log->Clear();
    retryButton->Click();
    EXPECT_FALSE(PanelShown());
    Tick(10);
    EXPECT_EQ(entry->versionManager(), m);
    EXPECT_EQ(Paths(m->listFile()), (std::vector<std::string>{"a.ab", "n.ab"}));
    EXPECT_EQ(Paths(m->listNeedUpdate()), std::vector<std::string>{"n.ab"});
    EXPECT_EQ(Table(m->dicPackagePath),
              (std::vector<std::pair<std::string, std::string>>{{"a.ab", a}}));
    EXPECT_EQ(fake->CountSent(std::string(kResUrl) + "n.ab"), 1u);  // the download began
    EXPECT_FALSE(log->ContainsSubstring("resource list line"));
    EXPECT_FALSE(PanelShown());
}

std::vector<FailureCase> FailureCases() {
    const std::string ok = R"({"ecp":0,"url":"http://cdn.test/res/","data":{}})";
    const std::string list = ListText{"1.0.3", {{"a.ab", Md5Hex("a-1")}}}.Text();
    const std::string package = ListText{"1.0.2", {{"a.ab", Md5Hex("a-1")}}}.Text();
    return {
        {"QueryConnectionError", FakeTransport::Reply::ConnectionFailure("no route"), list, package,
         "Connect Error:no route", true},
        {"QueryBodyNotJson", FakeTransport::Reply::Ok("<html>busy</html>"), list, package,
         "the answer is not a JSON object", true},
        {"EmptyAnswerIsNoUpdateRecord", FakeTransport::Reply::Ok(""), list, package,
         "ResCallBack: the answer is no update record", true},
        {"QueryHttpError", FakeTransport::Reply::Status(403, "refused: bad signature"), list,
         package, "Connect Error:", true},
        {"ServerListFetchFails", FakeTransport::Reply::Ok(ok), std::nullopt, package,
         "Connect Error:", false},
        {"ServerListLineWithoutComma", FakeTransport::Reply::Ok(ok), "version,1.0.3\nbroken\n",
         package, "ReadResFiles Error:", false},
        {"ServerListRepeatsAPath", FakeTransport::Reply::Ok(ok), "version,1.0.3\na.ab," + Md5Hex("1") + "\na.ab," + Md5Hex("2") + "\n",
         package, "ReadResFiles Error:", false},
        {"ServerListWithoutVersion", FakeTransport::Reply::Ok(ok), "a.ab," + Md5Hex("1") + "\n", package,
         "the server list has no version line", false},
        {"UnparsableServerVersion", FakeTransport::Reply::Ok(ok), "version,1.0.x\n", package,
         "Version compare error:", false},
        {"PackageListMalformed", FakeTransport::Reply::Ok(ok), list, "version,1.0.2\nbad\n",
         "ReadFileFromAndroid Error:", false},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionCheckFailure, testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(VersionCheckTest, MissingPackageListShowsThePanel) {
    ServeServerList(ListText{"1.0.3", {}}.Text());
    packer::WritePackage(packagePath, {});
    ServeQuery();
    auto& m = NewManager();
    bool called = false;
    m.StartCheckVersion([&](bool) { called = true; });
    Tick(6);
    EXPECT_FALSE(called);
    EXPECT_TRUE(PanelShown());
    EXPECT_TRUE(log->ContainsSubstring("ReadFileFromAndroid Error: "));
}

TEST_F(VersionCheckTest, ASecondCompleteCheckOnOneManagerDecidesTheSame) {
    const std::string a = Md5Hex("a-1"), b = Md5Hex("b-2");
    ServeServerList(ListText{"1.0.3", {{"a.ab", a}, {"b.ab", b}}}.Text());
    WritePackageList(ListText{"1.0.2", {{"a.ab", a}}}.Text());
    WriteDownloadedList(ListText{"1.0.2", {{"x.ab", Md5Hex("x")}}}.Text());
    ServeQuery();
    auto& m = NewManager();
    std::vector<bool> results;
    for (int run = 0; run < 2; ++run) {
        m.StartCheckVersion([&](bool r) { results.push_back(r); });
        Tick(5);
    }
    EXPECT_EQ(results, (std::vector<bool>{true, true}));
    EXPECT_EQ(Paths(m.listFile()), (std::vector<std::string>{"a.ab", "b.ab"}));
    EXPECT_EQ(Paths(m.listNeedUpdate()), std::vector<std::string>{"b.ab"});
    EXPECT_EQ(m.dicDownLoadLocalPath.size(), 1u);
    EXPECT_FALSE(PanelShown());
}

// The stored copies are hashed on the pool: the comparison's results are those of
// digesting them one by one on the main thread, and while a large copy is hashed the
// frames go on (a wait budget of 0 lets no frame wait for the digests at all).
TEST_F(VersionCheckTest, CopiesHashedOnThePoolDecideTheSameWhileTheFramesGoOn) {
    std::string big(32 << 20, '\0');
    std::mt19937 random(14);
    for (char& c : big) c = static_cast<char>(random());
    const std::string bigMd5 = Md5Hex(big);
    ServeServerList(ListText{"1.0.3",
                             {{"big.ab", bigMd5},
                              {"stale.ab", Md5Hex("s-2")},
                              {"packed.ab", Md5Hex("p-2")},
                              {"good.ab", Md5Hex("g-2")}}}
                        .Text());
    WritePackageList(ListText{"1.0.2", {{"packed.ab", Md5Hex("p-1")}}}.Text());
    WriteFile(dataDir / "big.ab", big);
    WriteFile(dataDir / "stale.ab", "s-1");
    WriteFile(dataDir / "packed.ab", "p-2");
    WriteFile(dataDir / "good.ab", "g-2");
    ServeQuery();

    struct Case {
        double budget;
        bool spansFrames;
    };
    std::vector<std::string> firstLines;
    for (const Case c : {Case{30, false}, Case{0, true}}) {
        double& budget = Game::VersionMgr::FrameWaitBudget();
        const double saved = std::exchange(budget, c.budget);
        log->Clear();
        bars.clear();
        auto& m = NewManager();
        std::optional<bool> result;
        int comparingFrame = -1, resultFrame = -1;
        m.StartCheckVersion([&](bool r) { result = r; });
        // Bounded by real time, not by a frame count: without a budget the frames run
        // as fast as the machine ticks them, and the pool's hashing takes what it takes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int frame = 0; !result && std::chrono::steady_clock::now() < deadline; ++frame) {
            Tick();
            if (comparingFrame < 0 && !bars.empty() && bars.back() == 0.4f) comparingFrame = frame;
            if (result) resultFrame = frame;
        }
        budget = saved;
        ASSERT_EQ(result, true) << c.budget;
        EXPECT_EQ(Paths(m.listNeedUpdate()), std::vector<std::string>{"stale.ab"}) << c.budget;
        EXPECT_EQ(Table(m.dicDownLoadLocalPath),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"big.ab", bigMd5}, {"packed.ab", Md5Hex("p-2")}, {"good.ab", Md5Hex("g-2")}}))
            << c.budget;
        EXPECT_EQ(bars, (std::vector<float>{0.2f, 0.23f, 0.28f, 0.33f, 0.36f, 0.4f})) << c.budget;
        ASSERT_GE(comparingFrame, 0);
        if (c.spansFrames)
            EXPECT_GT(resultFrame, comparingFrame) << "the frames waited for the digests";
        else
            EXPECT_EQ(resultFrame, comparingFrame);
        std::vector<std::string> lines;
        for (const auto& e : log->Entries())
            if (e.message.rfind("Down:", 0) == 0 || e.message.rfind("NeedUpdate:", 0) == 0 ||
                e.message.rfind("listNeedUpdate Count:", 0) == 0)
                lines.push_back(e.message);
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), "NeedUpdate:stale.ab") != lines.end());
        if (firstLines.empty())
            firstLines = lines;
        else
            EXPECT_EQ(lines, firstLines);
    }
}

}  // namespace
