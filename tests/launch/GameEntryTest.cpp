// The launch controller on the scripted Java side, the fake transport and the
// manual clock: every step from the first frame to LoadingEnd, with a real
// version manager, a real zip app package and real bundles for the hand-over.
#include "launch/GameEntry.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "bundles/AssetbundleLoader.h"
#include "bundles/AssetbundleLoaderDown.h"
#include "bundles/VersionDownMgr.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "launch/Loading.h"
#include "packer/Packer.h"
#include "packer/SourceFolder.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/engine/TextFormat.h"
#include "platform/engine/Ui.h"
#include "platform/http/ByteProgress.h"
#include "platform/json/Value.h"
#include "platform/testing/FakeJavaSide.h"
#include "platform/testing/FakeTransport.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"
#include "hot/HotDllMgr.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadMgr.h"
#include "versioning/LaunchHost.h"
#include "versioning/VersionMgr.h"

namespace {

namespace fs = std::filesystem;
using Game::GameDefine;
using Game::GameEntry;
using plat::http::FakeTransport;
using State = GameEntry::State;

std::string Md5Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : plat::engine::Md5Of(bytes)) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// The component of the entry object template: stands in for the game's code.
class EntryProbe : public plat::engine::Component {
public:
    static inline int started = 0;
    static inline float startTime = -1;
    void Start() override {
        ++started;
        startTime = engine().Time();
    }
};

// One analytics event as the Java side received it, with the bar and the game
// time at that moment.
struct Event {
    std::string name, param, value;
    float bar = -1;
    float time = -1;
};

constexpr const char* kCdn = "http://cdn.test/res/";
const std::string kChangedPath = "appres/config/game.txt";
const std::string kChangedBytes = "daily_reward=80\n";

class GameEntryTest : public testing::Test {
protected:
    void SetUp() override {
        plat::engine::RegisterUiComponents();
        SDK::SdkMono::RegisterType();
        Game::Loading::RegisterType();
        GameEntry::RegisterType();
        plat::engine::ComponentRegistry::Register<EntryProbe>("EntryProbe");
        EntryProbe::started = 0;
        EntryProbe::startTime = -1;
        GameDefine::ResetForTests();
        Game::DownloadConfig::ResetForTests();
        SDK::SdkMgr::ResetForTests();
        AssetBundleFramework::AssetbundleLoader::ResetForTests();
        AssetBundleFramework::AssetbundleLoaderDown::ResetForTests();
        Game::Debug::EnableLog = true;
        Game::VersionMgr::InitAotHook() = [this] { ++aotLoads; };

        std::random_device rd;
        tmp = fs::temp_directory_path() / ("shell-gameentry-" + std::to_string(rd()));
        fs::create_directories(tmp / "data");
        PackApp();

        plat::engine::EngineConfig config;
        config.persistentDataPath = (tmp / "data").string();
        config.streamingAssetsPath = "jar:file://" + (tmp / "app.apk").string() + "!/assets";
        config.appVersion = "1.0.2";
        engine = std::make_unique<plat::engine::Engine>(std::move(config));

        java = std::make_shared<plat::java::FakeJavaSide>();
        java->Answer("getClientInfo",
                     std::optional<std::string>(R"({"device_id":"dev-1","version_name":"1.0.2"})"));
        java->Answer("getNgister", std::optional<std::string>("fake-ngister"));
        java->Answer("getRealCountry", std::optional<std::string>("CN"));
        java->AnswerWith("reportData", [this](const plat::java::JavaArgs& args) {
            RecordEvent(args.at(0).text());
            return plat::java::JavaValue{};
        });
        SDK::SdkMgr::SetBackend(java);
        BuildScene();
    }

    void TearDown() override {
        engine.reset();
        GameEntry::instance = nullptr;
        AssetBundleFramework::AssetbundleLoader::ResetForTests();
        AssetBundleFramework::AssetbundleLoaderDown::ResetForTests();
        SDK::SdkMgr::ResetForTests();
        Game::DownloadConfig::ResetForTests();
        GameDefine::ResetForTests();
        Game::VersionMgr::InitAotHook() = {};
        Game::Debug::EnableLog = false;
        plat::engine::ComponentRegistry::Unregister("EntryProbe");
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    // The app package at 1.0.2: the entry object template and one text bundle.
    void PackApp() {
        packer::SourceFolder src(tmp / "src", "Android", "1.0.2");
        plat::engine::ObjectTemplate entryTemplate;
        entryTemplate.name = "Entry";
        entryTemplate.components.push_back({"EntryProbe", {}});
        src.AddPrefab("AppRes/Entry/Entry.prefab", entryTemplate)
            .AddText("AppRes/Config/Game.txt", "daily_reward=50\n")
            .Write();
        packer::PackOptions o;
        o.sourceDir = tmp / "src";
        o.outDir = tmp / "release";
        o.key = std::string(BuildSettings::BundleKey);
        o.packagePath = tmp / "app.apk";
        packageList = packer::Pack(o).listText;
    }

    // Receiver, loading screen (label, bar, network-error panel) and the launcher.
    void BuildScene() {
        using namespace plat::engine;
        engine->CreateObject("SdkListen")->AddComponent<SDK::SdkMono>();
        GameObject* screen = engine->CreateObject("LoadingScreen");
        Game::Loading::Controls c;
        c.lbl_Loading = engine->CreateObject("Label", screen)->AddComponent<TextLabel>();
        c.slider_Progress = engine->CreateObject("Bar", screen)->AddComponent<Slider>();
        c.netError = engine->CreateObject("NetError", screen);
        c.netError->SetActive(false);
        c.btn_Retry = engine->CreateObject("Retry", c.netError)->AddComponent<Button>();
        loading = screen->AddComponent<Game::Loading>();
        loading->SetControls(c);
        loading->SetProgressListener([this](float v) { bars.push_back(v); });
        netError = c.netError;
        retry = c.btn_Retry;
        launcher = engine->CreateObject("Launcher");
        entry = launcher->AddComponent<GameEntry>();
        entry->_Loading = loading;
    }

    void RecordEvent(const std::string& json) {
        auto v = plat::json::Value::Parse(json);
        const auto& p = v.At("params").AsArray().at(0);
        events.push_back({v.At("eventName").AsString(), p.At("paramName").AsString(),
                          p.At("paramValue").AsString(), bars.empty() ? -1 : bars.back(),
                          engine->Time()});
    }
    std::vector<std::array<std::string, 3>> EventTriples() const {
        std::vector<std::array<std::string, 3>> out;
        for (const auto& e : events) out.push_back({e.name, e.param, e.value});
        return out;
    }
    // The update server cannot be reached `failures` times, then answers with no update.
    void QueryFailsThenAnswers(int failures) {
        for (int i = 0; i < failures; ++i)
            transport->On(UpdateUrl() + "*", FakeTransport::Reply::ConnectionFailure());
        transport->On(
            UpdateUrl() + "*",
            FakeTransport::Reply::Ok(std::string(R"({"code":0,"ecp":0,"url":")") + kCdn + R"("})"));
        transport->On(std::string(kCdn) + "Version.txt",
                      FakeTransport::Reply::Ok(ServerList("1.0.2", false)));
    }
    size_t CountEvents(const std::string& name, const std::string& param = {},
                       const std::string& value = {}) const {
        size_t n = 0;
        for (const auto& e : events)
            n += e.name == name && (param.empty() || e.param == param) &&
                 (value.empty() || e.value == value);
        return n;
    }
    const Event* FindEvent(const std::string& name) const {
        for (const auto& e : events)
            if (e.name == name) return &e;
        return nullptr;
    }

    std::string UpdateUrl() const { return GameDefine::ServerURL() + "/u3dupdate"; }
    // The update server answers with the content base; the content server holds
    // `serverList` and the changed file.
    void ScriptServers(const std::string& serverList) {
        transport->On(
            UpdateUrl() + "*",
            FakeTransport::Reply::Ok(std::string(R"({"code":0,"ecp":0,"status":"ok","url":")") +
                                     kCdn + R"("})"));
        transport->On(std::string(kCdn) + "Version.txt", FakeTransport::Reply::Ok(serverList));
        transport->On(std::string(kCdn) + kChangedPath, FakeTransport::Reply::Ok(kChangedBytes));
    }
    // The package list with its version set to `version` and, when `changed`,
    // the changed file's digest in place of the packaged one.
    std::string ServerList(const std::string& version, bool changed) const {
        std::string out = "version," + version + "\n";
        size_t start = packageList.find('\n') + 1;
        while (start < packageList.size()) {
            size_t nl = packageList.find('\n', start);
            std::string line = packageList.substr(start, nl - start);
            start = nl + 1;
            std::string path = line.substr(0, line.find(','));
            out += changed && path == kChangedPath ? path + "," + Md5Hex(kChangedBytes) : line;
            out += "\n";
        }
        return out;
    }

    // The bundle of AppRes/Config/Game.txt holding `text`, packed as a release would
    // carry it, and the server list that names it.
    std::pair<std::string, std::string> ChangedBundle(const std::string& version,
                                                      const std::string& text) {
        const fs::path dir = tmp / ("release-" + version);
        packer::SourceFolder src(dir / "src", "Android", version);
        src.AddText("AppRes/Config/Game.txt", text).Write();
        packer::PackOptions o;
        o.sourceDir = dir / "src";
        o.outDir = dir / "out";
        o.key = std::string(BuildSettings::BundleKey);
        packer::Pack(o);
        std::string bytes =
            plat::engine::ReadFileText((dir / "out" / "content" / kChangedPath).string());
        std::string list = ServerList(version, false);
        const std::string line = kChangedPath + ",";
        size_t at = list.find(line);
        EXPECT_NE(at, std::string::npos);
        list.replace(at + line.size(), 32, Md5Hex(bytes));
        return {bytes, list};
    }

    void Tick(int frames = 1, double dt = 0.05) {
        for (int i = 0; i < frames; ++i) engine->Tick(dt);
    }
    size_t LogCount(std::string_view fragment) {
        size_t n = 0;
        for (const auto& e : log->Entries()) n += e.message.find(fragment) != std::string::npos;
        return n;
    }
    bool TickUntil(const std::function<bool()>& condition, int frames = 400) {
        return engine->TickUntil(condition, frames, 0.05);
    }

    // First frame, the consent answer and the flags: the game is entered.
    void EnterGame(const char* consent = "onAgreeAlready", const std::string& flags = "{}") {
        Tick();
        ASSERT_EQ(entry->state(), State::AwaitingConsent);
        Tick(3);  // the consent answer comes some frames later, as from a dialog
        java->SendMessage(consent);
        Tick();
        ASSERT_EQ(entry->state(), State::AwaitingFlags);
        java->SendMessage("onGetConfig", flags);
        Tick();
    }
    void RunToHandOver() {
        ASSERT_TRUE(TickUntil([&] { return entry->state() == State::HandedOver; }))
            << "stuck in state " << static_cast<int>(entry->state());
        Tick();  // the entry object's components start in the next frame
    }

    fs::path tmp;
    std::string packageList;
    std::unique_ptr<plat::engine::Engine> engine;
    FakeTransport::Installed transport = FakeTransport::Install();
    plat::engine::ScopedLogCapture log;
    std::shared_ptr<plat::java::FakeJavaSide> java;
    Game::Loading* loading = nullptr;
    plat::engine::GameObject* netError = nullptr;
    plat::engine::Button* retry = nullptr;
    plat::engine::GameObject* launcher = nullptr;
    GameEntry* entry = nullptr;
    std::vector<float> bars;
    std::vector<Event> events;
    int aotLoads = 0;
};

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
    EXPECT_EQ(launcher->children().size(), 1u);  // one entry object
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
    packer::PackOptions o;
    o.sourceDir = tmp / "src2";
    o.outDir = tmp / "release2";
    o.key = std::string(BuildSettings::BundleKey);
    o.packagePath = tmp / "app.apk";
    packageList = packer::Pack(o).listText;
    ScriptServers(ServerList("1.0.2", false));
    EnterGame();
    ASSERT_TRUE(
        TickUntil([&] { return log->ContainsSubstring("AppRes/Entry/Entry.prefab is not"); }));
    EXPECT_NE(entry->state(), State::HandedOver);
}

}  // namespace
