// The launch controller's world for its suites: the scripted Java side, the fake
// transport and the manual clock, a real zip app package at 1.0.2 (the entry object
// template and one text bundle), the loading screen and the launcher, and what the
// launch reported (analytics events with the bar and game time, bar values, log).
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BuildSettings.h"
#include "ShellTest.h"
#include "bundles/AssetbundleLoader.h"
#include "bundles/AssetbundleLoaderDown.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "packer/Packer.h"
#include "packer/SourceFolder.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/engine/Ui.h"
#include "platform/json/Value.h"
#include "platform/testing/FakeJavaSide.h"
#include "platform/testing/FakeTransport.h"
#include "platform/testing/TestBytes.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"
#include "versioning/DownloadConfig.h"
#include "launch/GameEntry.h"
#include "launch/LauncherScene.h"
#include "launch/Loading.h"
#include "versioning/VersionMgr.h"

namespace gameentrytest {

namespace fs = std::filesystem;
using Game::GameDefine;
using Game::GameEntry;
using plat::http::FakeTransport;
using State = GameEntry::State;

using plat::http::Md5Hex;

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

inline constexpr const char* kCdn = "http://cdn.test/res/";
inline const std::string kChangedPath = "appres/config/game.txt";
inline const std::string kChangedBytes = "daily_reward=80\n";

class GameEntryTest : public ShellTest {
protected:
    void SetUp() override {
        plat::engine::RegisterUiComponents();
        SDK::SdkMono::RegisterType();
        Game::Loading::RegisterType();
        GameEntry::RegisterType();
        plat::engine::ComponentRegistry::Register<EntryProbe>("EntryProbe");
        EntryProbe::started = 0;
        EntryProbe::startTime = -1;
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
        packageList = Pack(tmp / "src", tmp / "release", tmp / "app.apk");
    }

    // Packs the sources in `srcDir` into `outDir` with the build's bundle key, and into the
    // app package `package` when one is named; the list of what it packed.
    std::string Pack(const fs::path& srcDir, const fs::path& outDir,
                     const std::optional<fs::path>& package = std::nullopt) {
        packer::PackOptions o;
        o.sourceDir = srcDir;
        o.outDir = outDir;
        o.key = std::string(BuildSettings::BundleKey);
        if (package) o.packagePath = *package;
        return packer::Pack(o).listText;
    }

    // The launcher scene: the receiver, and the launcher with its loading screen.
    void BuildScene() {
        engine->Instantiate(Game::ReceiverTemplate());
        launcher = engine->Instantiate(Game::LauncherTemplate());
        const Game::LauncherObjects found = Game::FindLauncherObjects(*engine);
        entry = found.entry;
        loading = found.loading;
        loading->SetProgressListener([this](float v) { bars.push_back(v); });
        netError = loading->controls().netError;
        retry = loading->controls().btn_Retry;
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
        Pack(dir / "src", dir / "out");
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


}  // namespace gameentrytest
