// The launch controller on the scripted Java side, the fake transport and the
// manual clock: every step from the first frame to LoadingEnd, with a real
// version manager, a real zip app package and real bundles for the hand-over.
#include "launch/GameEntry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "bundles/VersionDownMgr.h"
#include "hot/HotDllMgr.h"
#include "launch/GameEntryFixture.h"
#include "platform/engine/TextFormat.h"
#include "platform/http/ByteProgress.h"
#include "versioning/DownloadMgr.h"
#include "versioning/LaunchHost.h"

namespace {

using namespace gameentrytest;

// ---- the normal road ----

struct RoadCase {
    const char* name;
    const char* consent;
    std::vector<std::array<std::string, 3>> firstEvents;
};

class GameEntryRoadTest : public GameEntryTest, public testing::WithParamInterface<RoadCase> {};

TEST_P(GameEntryRoadTest, ReportsTheLaunchInOrder) {
    ScriptServers(ServerList("1.0.3", true));
    EnterGame(GetParam().consent);
    RunToHandOver();
    entry->LoadingEnd();  // as the game's code does

    std::vector<std::array<std::string, 3>> expected = GetParam().firstEvents;
    std::vector<std::array<std::string, 3>> rest = {
        {"EnterGame", "EnterGame", "EnterGame"},  {"GameProgress", "CheckVersion", "Begin"},
        {"GameProgress", "CheckVersion", "End"},  {"GameProgress", "DownLoadFiles", "Begin"},
        {"GameProgress", "DownLoadFiles", "End"}, {"GameProgress", "LoadAllAsset", "Begin"},
        {"GameProgress", "LoadAllAsset", "End"},
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    auto got = EventTriples();
    ASSERT_EQ(got.size(), expected.size() + 1);
    got.pop_back();  // loading_scene_close, checked below
    EXPECT_EQ(got, expected);
    EXPECT_EQ(events.back().name, "loading_scene_close");
    EXPECT_EQ(events.back().param, "time");

    // The bar: 0 at the first frame, 0.1 at the loading phase, the check and
    // download values, 0.6 before the hand-over.
    ASSERT_FALSE(bars.empty());
    EXPECT_EQ(bars.front(), 0.0f);
    EXPECT_EQ(bars[1], 0.1f);
    EXPECT_EQ(bars.back(), 0.6f);
    EXPECT_EQ(FindEvent("loading_scene_show")->bar, 0.1f);
    EXPECT_EQ(aotLoads, 1);
    EXPECT_EQ(EntryProbe::started, 1);
    EXPECT_TRUE(fs::exists(tmp / "data" / kChangedPath));
    EXPECT_EQ(entry->state(), State::Done);
}

INSTANTIATE_TEST_SUITE_P(
    Consent, GameEntryRoadTest,
    testing::Values(RoadCase{"AgreedNow",
                             "onAgreeAndEnter",
                             {{"loading_scene_show", "loading_scene_show", "loading_scene_show"},
                              {"b_first_show_agreement", "b_first_show_agreement",
                               "b_first_show_agreement"}}},
                    RoadCase{"AgreedEarlier",
                             "onAgreeAlready",
                             {{"loading_scene_show", "loading_scene_show", "loading_scene_show"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GameEntryTest, FirstFrameSetsTheEngineUpAndRegistersTheConsentCallbacksInOrder) {
    Tick();
    EXPECT_EQ(GameEntry::instance, entry);
    EXPECT_EQ(engine->targetFrameRate(), 70);
    EXPECT_TRUE(engine->runInBackground());
    EXPECT_EQ(engine->sleepTimeout(), plat::engine::Engine::kNeverSleep);
    EXPECT_FALSE(engine->performanceReporting());
    EXPECT_EQ(GameDefine::clientAppVersion, "1.0.2");
    EXPECT_EQ(bars, std::vector<float>{0.0f});
    EXPECT_TRUE(log->Contains("******OnRefuseAndExist"));
    // Nothing goes on before the consent answer.
    Tick(20);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(java->CountOf("FinishCustomSplash"), 0u);
}

// The folders below the launch reach the controller only through LaunchHost,
// and get the hot-update loader from it: the version check names neither.
TEST_F(GameEntryTest, FirstFrameMakesTheControllerTheLaunchHostAndInstallsTheHotUpdateLoader) {
    Game::VersionMgr::InitAotHook() = {};
    EXPECT_EQ(Game::LaunchHost::Current(), nullptr);
    Tick();
    EXPECT_EQ(Game::LaunchHost::Current(), static_cast<Game::LaunchHost*>(entry));
    ASSERT_TRUE(Game::VersionMgr::InitAotHook());
    // The real loader: this package carries no hot-update modules, so it refuses, naming them.
    GameDefine::isVersion = true;
    EXPECT_ANY_THROW(Game::VersionMgr::InitAotHook()());
    EXPECT_TRUE(log->ContainsSubstring("HotDllMgr: module Assembly-CSharp.dll is missing"));
    EXPECT_EQ(aotLoads, 0);
    // Through the host the check moves this controller's bar.
    Game::LaunchHost::Current()->ShowProgress(0.5f);
    EXPECT_EQ(bars.back(), 0.5f);
    GameEntry::instance = nullptr;
    EXPECT_EQ(Game::LaunchHost::Current(), nullptr);
}

TEST_F(GameEntryTest, AHotUpdateLoaderInstalledBeforeTheFirstFrameIsKept) {
    Tick();
    Game::VersionMgr::InitAotHook()();
    EXPECT_EQ(aotLoads, 1);
}

TEST_F(GameEntryTest, RefusedConsentQuitsBeforeTheLoadingPhase) {
    Tick();
    java->SendMessage("onRefuseAndExist");
    Tick();
    EXPECT_TRUE(engine->quitRequested());
    EXPECT_EQ(engine->exitCode(), 0);
    EXPECT_EQ(entry->state(), State::Quit);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(java->CountOf("FinishCustomSplash"), 0u);
}

// ---- flags ----

TEST_F(GameEntryTest, FlagsMessageCopiesThreeFlags) {
    ScriptServers(ServerList("1.0.2", false));
    EnterGame("onAgreeAlready",
              R"({"forbid_red_envelope":false,"forbid_pai":false,"ysdk_flag":true})");
    EXPECT_FALSE(GameDefine::forbid_red_envelope);
    EXPECT_FALSE(GameDefine::forbid_pai);
    EXPECT_TRUE(GameDefine::auth_type);
    EXPECT_EQ(CountEvents("EnterGame"), 1u);
}

TEST_F(GameEntryTest, SecondFlagsMessageChangesTheThreeFlagsAndNothingElse) {
    ScriptServers(ServerList("1.0.2", false));
    EnterGame("onAgreeAlready", "{}");
    RunToHandOver();
    const size_t eventsBefore = events.size();
    auto queries = [&] {
        size_t n = 0;
        for (const auto& s : transport->sent()) n += s.url.rfind(UpdateUrl(), 0) == 0;
        return n;
    };
    const size_t queriesBefore = queries();
    ASSERT_EQ(queriesBefore, 1u);
    const std::string resUrl = GameDefine::ResURL, resVersion = GameDefine::resVersion;
    Game::VersionMgr* mgr = entry->versionManager();
    auto* down = entry->versionDownManager();

    // Every flag of the record set, the opposite of the earlier values.
    java->SendMessage("onGetConfig",
                      R"({"ck_flag":true,"tly_flag":true,"forbid_red_envelope":false,)"
                      R"("forbid_used":true,"ok_spin_flag":true,"dir_flag":true,"recog_ire":true,)"
                      R"("recog_tf":true,"forbid_pai":false,"ysdk_flag":true})");
    Tick(10);

    EXPECT_FALSE(GameDefine::forbid_red_envelope);
    EXPECT_FALSE(GameDefine::forbid_pai);
    EXPECT_TRUE(GameDefine::auth_type);
    EXPECT_EQ(events.size(), eventsBefore);  // no second "EnterGame", no second check
    EXPECT_EQ(queries(), queriesBefore);
    EXPECT_EQ(entry->versionManager(), mgr);
    EXPECT_EQ(entry->versionDownManager(), down);
    EXPECT_EQ(GameDefine::ResURL, resUrl);
    EXPECT_EQ(GameDefine::resVersion, resVersion);
    EXPECT_FALSE(GameDefine::isExit);
    EXPECT_TRUE(GameDefine::isVersion);
    EXPECT_EQ(EntryProbe::started, 1);
    EXPECT_EQ(entry->state(), State::HandedOver);
}

// A flags message the mapper cannot read: an error line, the flags kept, the game entered.
class GameEntryBadFlagsTest : public GameEntryTest,
                              public testing::WithParamInterface<const char*> {};

TEST_P(GameEntryBadFlagsTest, KeepsTheFlagsAndEntersTheGame) {
    ScriptServers(ServerList("1.0.2", false));
    GameDefine::forbid_red_envelope = true;
    GameDefine::forbid_pai = false;
    GameDefine::auth_type = true;
    EnterGame("onAgreeAlready", GetParam());
    EXPECT_TRUE(GameDefine::forbid_red_envelope);
    EXPECT_FALSE(GameDefine::forbid_pai);
    EXPECT_TRUE(GameDefine::auth_type);
    EXPECT_TRUE(
        log->ContainsSubstring("GameEntry OnGetConfig: the flags message is no ConfmeData"));
    EXPECT_EQ(CountEvents("EnterGame"), 1u);
    RunToHandOver();
}

INSTANTIATE_TEST_SUITE_P(Messages, GameEntryBadFlagsTest,
                         testing::Values("", "not json", "null", "[true]", "\"flags\""));

// ---- the check ----

TEST_F(GameEntryTest, NoUpdateGoesFromTheCheckStraightToTheAssets) {
    ScriptServers(ServerList("1.0.2", false));
    EnterGame();
    RunToHandOver();
    EXPECT_EQ(CountEvents("GameProgress", "DownLoadFiles"), 0u);
    auto got = EventTriples();
    auto end = std::find(got.begin(), got.end(),
                         std::array<std::string, 3>{"GameProgress", "CheckVersion", "End"});
    ASSERT_NE(end, got.end());
    ASSERT_NE(end + 1, got.end());
    EXPECT_EQ(*(end + 1), (std::array<std::string, 3>{"GameProgress", "LoadAllAsset", "Begin"}));
    EXPECT_EQ(transport->CountSent(std::string(kCdn) + kChangedPath), 0u);
    EXPECT_EQ(aotLoads, 1);
}

TEST_F(GameEntryTest, RepeatCheckAfterAFailedQuerySendsNoBeginAndEndsOnce) {
    QueryFailsThenAnswers(1);  // the update server cannot be reached once, then answers
    EnterGame();
    ASSERT_TRUE(TickUntil([&] { return netError->activeSelf(); }));
    EXPECT_EQ(CountEvents("GameProgress", "CheckVersion", "Begin"), 1u);
    EXPECT_EQ(CountEvents("GameProgress", "CheckVersion", "End"), 0u);
    Game::VersionMgr* mgr = entry->versionManager();

    Tick(20);  // no retry on its own
    EXPECT_TRUE(netError->activeSelf());
    retry->Click();  // the panel's retry button
    EXPECT_FALSE(netError->activeSelf());
    RunToHandOver();

    EXPECT_EQ(CountEvents("GameProgress", "CheckVersion", "Begin"), 1u);
    EXPECT_EQ(CountEvents("GameProgress", "CheckVersion", "End"), 1u);
    EXPECT_EQ(CountEvents("EnterGame"), 1u);
    EXPECT_EQ(entry->versionManager(), mgr);  // the same manager checked again
    size_t queries = 0;                       // the query URL carries the signed query string
    for (const auto& s : transport->sent()) queries += s.url.rfind(UpdateUrl(), 0) == 0;
    EXPECT_EQ(queries, 2u);
}

// Each failure the user meets is reported once: the retry starts afresh, so the
// same failure met again after it is reported again, and not before.
TEST_F(GameEntryTest, AFailureMetAgainAfterTheRetryIsReportedAgain) {
    QueryFailsThenAnswers(2);
    EnterGame();
    for (size_t shown = 1; shown <= 2; ++shown) {
        ASSERT_TRUE(TickUntil([&] { return netError->activeSelf(); }));
        Tick(5);
        EXPECT_EQ(CountEvents("launch_failure", "kind", "network"), shown);
        retry->Click();
    }
    RunToHandOver();
    EXPECT_EQ(CountEvents("launch_failure"), 2u);
}

TEST_F(GameEntryTest, RepeatCheckWithoutVersionManagerOnlyLogs) {
    Tick();
    entry->RepeatCheck();
    EXPECT_TRUE(log->Contains("RepeatCheck: no version check to repeat"));
    EXPECT_EQ(entry->versionManager(), nullptr);
    EXPECT_TRUE(events.empty());
}

// ---- the managers live for the process ----

TEST_F(GameEntryTest, TheDownloadsBytesReachTheLoadingScreenBesideTheBar) {
    ScriptServers(ServerList("1.0.3", true));
    EnterGame();
    EXPECT_EQ(loading->DownloadBytesText(), "");  // nothing downloaded yet
    RunToHandOver();
    const std::string size =
        plat::http::ByteProgress::FormatBytes(static_cast<double>(std::string(kChangedBytes).size()));
    const std::string shown = loading->DownloadBytesText();
    EXPECT_EQ(shown.substr(0, shown.find(',')), size + " of " + size);
}

TEST_F(GameEntryTest, TheManagersOutliveTheLauncherWhenTheGameLoadsItsOwnScene) {
    auto [bundle, list] = ChangedBundle("1.0.3", kChangedBytes);
    transport->On(std::string(kCdn) + kChangedPath, FakeTransport::Reply::Ok(bundle));
    ScriptServers(list);
    EnterGame();
    RunToHandOver();
    entry->LoadingEnd();
    Game::VersionMgr* mgr = entry->versionManager();
    auto* downloader = entry->versionDownManager();
    // The game loads its own scene: the launcher, the loading screen and both runner
    // hosts go with the old one.
    engine->RegisterScene("Game", [](plat::engine::Engine& e) { e.CreateObject("World"); });
    engine->LoadScene("Game");
    Tick();
    ASSERT_EQ(engine->Find("Launcher"), nullptr);
    ASSERT_EQ(engine->Find("DownloadMgr"), nullptr);

    ASSERT_EQ(Game::VersionMgr::instance, mgr);
    EXPECT_EQ(AssetBundleFramework::VersionDownMgr::instance, downloader);
    EXPECT_TRUE(mgr->CheckFileIsInVersionFile(kChangedPath));
    // Content not opened before the scene change is read from the downloaded copy.
    auto text = AssetBundleFramework::AssetbundleLoader::LoadRes<plat::engine::TextAsset>(
        "AppRes/Config/Game.txt");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), kChangedBytes);
    EXPECT_EQ(mgr->downloadMgr(), nullptr);

    // Its next request makes a new host in the active scene.
    bool ended = false;
    mgr->LoadAllAsset([&] { ended = true; });
    ASSERT_TRUE(TickUntil([&] { return ended; }));
    ASSERT_NE(mgr->downloadMgr(), nullptr);
    EXPECT_NE(engine->Find("DownloadMgr"), nullptr);
    EXPECT_EQ(EntryProbe::started, 1);  // the controller is gone: no second hand-over
}

TEST_F(GameEntryTest, AStepInFlightWhenItsHostIsDestroyedEndsWithOneLineAndTheRetryRunsIt) {
    transport->On(std::string(kCdn) + kChangedPath, FakeTransport::Reply::Held());
    ScriptServers(ServerList("1.0.3", true));  // the file's next request is answered
    EnterGame();
    ASSERT_TRUE(TickUntil([&] {
        return transport->CountSent(std::string(kCdn) + kChangedPath) == 1u;
    }));
    Game::VersionMgr* mgr = entry->versionManager();
    // A script removes the runner while the file is in flight.
    engine->Destroy(mgr->downloadMgr());
    Tick();
    EXPECT_EQ(LogCount("ended unfinished: its scene object DownloadMgr was destroyed"),
              1u);
    EXPECT_EQ(mgr->stoppedStep(), Game::VersionMgr::Step::Download);
    entry->RepeatCheck();
    RunToHandOver();
    EXPECT_EQ(EntryProbe::started, 1);
    EXPECT_EQ(plat::engine::ReadFileText((tmp / "data" / kChangedPath).string()), kChangedBytes);
    EXPECT_EQ(CountEvents("GameProgress", "DownLoadFiles", "Begin"), 1u);
    EXPECT_EQ(CountEvents("GameProgress", "DownLoadFiles", "End"), 1u);
}

TEST_F(GameEntryTest, ACallbackThatOutlivesTheControllerLogsOneLineAndDoesNothing) {
    transport->On(std::string(kCdn) + kChangedPath, FakeTransport::Reply::Held());
    ScriptServers(ServerList("1.0.3", true));
    EnterGame();
    ASSERT_TRUE(TickUntil([&] {
        return transport->CountSent(std::string(kCdn) + kChangedPath) == 1u;
    }));
    Game::VersionMgr* mgr = entry->versionManager();
    // The launcher goes while its manager downloads (the manager lives on).
    engine->Destroy(launcher);
    Tick();
    ASSERT_TRUE(transport->Complete(std::string(kCdn) + kChangedPath,
                                    FakeTransport::Reply::Ok(kChangedBytes)));
    ASSERT_TRUE(TickUntil([&] { return mgr->isDone; }));
    Tick(3);
    EXPECT_EQ(LogCount("GameEntry: the launch controller is gone; DownLoadAssetEnd"),
              1u);
    EXPECT_EQ(CountEvents("GameProgress", "DownLoadFiles", "End"), 0u);
    EXPECT_EQ(aotLoads, 0);
}

TEST_F(GameEntryTest, ALoadingScreenThatScriptsDestroyedIsLeftAloneWithOneLine) {
    ScriptServers(ServerList("1.0.3", true));
    Tick();  // the screen wires its buttons on its first frame
    // A script removes the loading screen's component; its objects and buttons stay.
    engine->Destroy(loading);
    Tick();
    netError->SetActive(true);
    retry->Click();  // must not reach the freed component
    EXPECT_EQ(LogCount("Loading: the loading screen is gone; its button does nothing"), 1u);
    Tick(3);
    java->SendMessage("onAgreeAlready");
    Tick();
    java->SendMessage("onGetConfig", "{}");
    RunToHandOver();  // the launch goes on without its bar
    EXPECT_EQ(LogCount("GameEntry: the loading screen is gone"), 1u);
    EXPECT_EQ(EntryProbe::started, 1);
}

// ---- the retry follows the launch state ----

TEST_F(GameEntryTest, RepeatCheckAfterTheCheckPassedDoesNothing) {
    ScriptServers(ServerList("1.0.3", true));
    EnterGame();
    RunToHandOver();
    const size_t sent = events.size();
    // The game's code shows the panel and the player presses retry.
    loading->ShowError();
    retry->Click();
    Tick(20);
    EXPECT_TRUE(log->ContainsSubstring("RepeatCheck: the launch is past its version check"));
    EXPECT_EQ(events.size(), sent);
    EXPECT_EQ(aotLoads, 1);
    EXPECT_EQ(EntryProbe::started, 1);
    const auto& children = launcher->children();
    EXPECT_EQ(std::count_if(children.begin(), children.end(),
                            [](const auto& child) { return child->name() == "Entry"; }),
              1);  // one entry object
}

TEST_F(GameEntryTest, ARetryAfterTheHotCodeFailedFetchesTheFixedReleaseFromTheStart) {
    // Release 1.0.3 carries hot code that fails to load; 1.0.4 is published while the
    // panel shows and changes the same file again.
    const std::string fixedBytes = "daily_reward=90\n";
    std::string fixedList = ServerList("1.0.4", false);
    const std::string oldLine = kChangedPath + ",";
    size_t at = fixedList.find(oldLine);
    ASSERT_NE(at, std::string::npos);
    fixedList.replace(at + oldLine.size(), 32, Md5Hex(fixedBytes));
    // Replies in order: the launch's requests first, then the retry's.
    ScriptServers(ServerList("1.0.3", true));
    transport->On(std::string(kCdn) + "Version.txt", FakeTransport::Reply::Ok(fixedList));
    transport->On(std::string(kCdn) + kChangedPath, FakeTransport::Reply::Ok(fixedBytes));
    int loads = 0;
    Game::VersionMgr::InitAotHook() = [&] {
        ++loads;
        if (loads == 1) {
            loading->ShowError();
            throw Kavri::Hot::HotLoadError("the hot-update code is not loaded: broken");
        }
    };
    EnterGame();
    ASSERT_TRUE(TickUntil([&] { return netError->activeSelf(); }));
    ASSERT_EQ(loads, 1);
    EXPECT_EQ(entry->versionManager()->stoppedStep(), Game::VersionMgr::Step::Assets);
    retry->Click();
    RunToHandOver();

    EXPECT_EQ(loads, 2);
    EXPECT_EQ(EntryProbe::started, 1);
    EXPECT_EQ(transport->CountSent(std::string(kCdn) + kChangedPath), 2u);
    EXPECT_EQ(plat::engine::ReadFileText((tmp / "data" / kChangedPath).string()), fixedBytes);
    const std::string listed = plat::engine::ReadFileText((tmp / "data" / "version.txt").string());
    EXPECT_NE(listed.find(kChangedPath + "," + Md5Hex(fixedBytes)), std::string::npos) << listed;
    // Each step of the launch is reported once.
    for (const char* step : {"CheckVersion", "DownLoadFiles", "LoadAllAsset"})
        for (const char* edge : {"Begin", "End"})
            EXPECT_EQ(CountEvents("GameProgress", step, edge), 1u) << step << " " << edge;
}

// ---- the short path ----

TEST_F(GameEntryTest, ShortPathEntersAndHandsOverAfterTheDelay) {
    // An earlier launch in this process left the bridge live with its client record.
    SDK::SdkMgr::Instance().Init();
    SDK::SdkMgr::Instance().GetClientInfo();
    java->ClearCalls();
    GameDefine::isExit = true;

    Tick();  // first frame at t = 0.05
    const float firstFrame = engine->Time();
    EXPECT_EQ(bars, (std::vector<float>{0.0f, 0.6f}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "EnterGame");
    EXPECT_EQ(events[0].bar, 0.0f);  // reported before the bar moved on
    EXPECT_EQ(CountEvents("loading_scene_show"), 0u);
    EXPECT_EQ(entry->versionManager(), nullptr);
    EXPECT_EQ(Game::VersionMgr::instance, nullptr);
    ASSERT_NE(entry->versionDownManager(), nullptr);
    EXPECT_EQ(AssetBundleFramework::VersionDownMgr::instance, entry->versionDownManager());
    EXPECT_NE(entry->netUrl, nullptr);
    EXPECT_EQ(java->CountOf("FinishCustomSplash"), 0u);  // no consent, no splash

    Tick(3);  // 0.15 s after the first frame: not yet
    EXPECT_EQ(EntryProbe::started, 0);
    ASSERT_TRUE(TickUntil([&] { return EntryProbe::started == 1; }, 10));
    EXPECT_NEAR(EntryProbe::startTime - firstFrame, 0.2f, 0.051f);  // one frame of slack
    EXPECT_EQ(launcher->FindChild("Entry") != nullptr, true);       // placed under the launcher
    EXPECT_EQ(aotLoads, 0);
    EXPECT_EQ(bars, (std::vector<float>{0.0f, 0.6f}));
}

// ---- the end of the loading phase ----

TEST_F(GameEntryTest, LoadingEndReportsTheTimeFromTheLoadingPhaseAndClearsInstance) {
    ScriptServers(ServerList("1.0.2", false));
    EnterGame();
    RunToHandOver();
    const float phaseStart = FindEvent("loading_scene_show")->time;
    ASSERT_GT(phaseStart, 0.1f);  // the consent came frames after the first frame
    Tick(7);
    const float now = engine->Time();
    entry->LoadingEnd();
    const Event* close = FindEvent("loading_scene_close");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->param, "time");
    EXPECT_EQ(close->value, plat::engine::FormatFloat(now - phaseStart));
    EXPECT_NE(close->value, plat::engine::FormatFloat(now - 0.05f));  // not from the first frame
    EXPECT_EQ(GameEntry::instance, nullptr);
    EXPECT_EQ(entry->state(), State::Done);
}

TEST_F(GameEntryTest, MissingEntryTemplateEndsTheLaunchWithOneClearError) {
    // A package without the entry object template.
    packer::SourceFolder src(tmp / "src2", "Android", "1.0.2");
    src.AddText("AppRes/Config/Game.txt", "daily_reward=50\n").Write();
    packageList = Pack(tmp / "src2", tmp / "release2", tmp / "app.apk");
    ScriptServers(ServerList("1.0.2", false));
    EnterGame();
    ASSERT_TRUE(
        TickUntil([&] { return log->ContainsSubstring("AppRes/Entry/Entry.prefab is not"); }));
    EXPECT_NE(entry->state(), State::HandedOver);
}

}  // namespace
