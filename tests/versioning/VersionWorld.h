// The world the version manager runs in, for its suites: a temporary persistent
// directory, a real zip app package holding the package list, an engine on the
// manual clock, the loading screen with its bar and network-error panel, a
// launch controller that is registered but not started, and the bridge on the
// scripted Java side (or a given backend).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ShellTest.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "launch/GameEntry.h"
#include "launch/LauncherScene.h"
#include "launch/Loading.h"
#include "net/NetUrl.h"
#include "packer/PackageWriter.h"
#include "platform/crypto/Digests.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/engine/Ui.h"
#include "platform/java/JavaBridge.h"
#include "platform/testing/FakeJavaSide.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"
#include "versioning/VersioningContext.h"
#include "versioning/DownloadConfig.h"
#include "versioning/VersionMgr.h"

namespace versiontest {

namespace fs = std::filesystem;

inline std::string Md5Hex(std::string_view bytes) {
    return plat::crypto::Md5Hex(bytes);
}

inline void WriteFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string ReadFile(const fs::path& path) {
    return plat::engine::ReadFileText(path);
}

// A resource list: "version,<v>" (when given) then "path,md5" lines, ended by `eol`.
struct ListText {
    std::optional<std::string> version;
    std::vector<std::pair<std::string, std::string>> entries;  // path -> md5
    std::string eol = "\n";
    std::string Text() const {
        std::string s;
        if (version) s += "version," + *version + eol;
        for (const auto& [p, m] : entries) s += p + "," + m + eol;
        return s;
    }
};

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() /
                ("shell-version-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class VersionWorld : public ShellTest {
protected:
    void SetUp() override {
        plat::engine::RegisterUiComponents();
        Game::Loading::RegisterType();
        Game::Debug::EnableLog = true;
        // The hot-update code is not under test here: the asset step only counts.
        initialAotHook = Game::VersionMgr::InitAotHook();
        Game::VersionMgr::InitAotHook() = [this] { ++aotLoads; };
        // Frame-exact cases: the few small files are always flushed within their frame
        // (a loaded machine must not move the list write to a later frame).
        Game::VersionMgr::FrameWaitBudget() = 30;
        dataDir = tmp.path() / "data";
        fs::create_directories(dataDir);
        packagePath = tmp.path() / "app.apk";
        WritePackageList(ListText{"1.0.2", {}}.Text());

        plat::engine::EngineConfig config;
        config.persistentDataPath = dataDir.string();
        config.streamingAssetsPath = "jar:file://" + packagePath.string() + "!/assets";
        engine = std::make_unique<plat::engine::Engine>(std::move(config));
        BuildScreen();
    }

    void TearDown() override {
        mgr.reset();
        Game::GameEntry::instance = nullptr;
        engine.reset();
    }

    // Replaces the app package by one holding `listText` as its package list.
    void WritePackageList(const std::string& listText) {
        fs::path list = tmp.path() / "package-src" / "Version.txt";
        WriteFile(list, listText);
        packer::WritePackage(packagePath, {{"assets/VersionFile/Version.txt", list}});
    }
    void WriteDownloadedList(const std::string& text) { WriteFile(dataDir / "version.txt", text); }
    bool DownloadedListExists() const { return fs::exists(dataDir / "version.txt"); }

    // The launcher's loading screen: label, bar, network-error panel with its retry button.
    void BuildScreen() {
        loading = engine->Instantiate(Game::LoadingScreenTemplate())->GetComponent<Game::Loading>();
        loading->SetProgressListener([this](float v) { bars.push_back(v); });
        netError = loading->controls().netError;
        retryButton = loading->controls().btn_Retry;
    }

    // The bridge on the scripted Java side, answering what the request builder asks.
    void StartFakeBridge() {
        java = std::make_shared<plat::java::FakeJavaSide>();
        java->Answer("getClientInfo", std::optional<std::string>(
                                          R"({"version_name":"1.0.2","channel_name":"test"})"));
        java->Answer("getNgister", std::optional<std::string>("fake-ngister"));
        StartBridge(java);
    }
    void StartBridge(std::shared_ptr<plat::java::JavaBridge> backend) {
        SDK::SdkMgr::SetBackend(std::move(backend));
        engine->CreateObject("Receiver")->AddComponent<SDK::SdkMono>();
        SDK::SdkMgr::Instance().Init();
    }

    // A launch controller that is registered as running but whose own launch is
    // not started (its object stays inactive), with the screen and the request builder.
    void RegisterController() {
        launcher = engine->CreateObject("Launcher");
        launcher->SetActive(false);
        entry = launcher->AddComponent<Game::GameEntry>();
        entry->_Loading = loading;
        entry->netUrl = std::make_shared<Kavri::Url::NetUrl>();
        entry->netUrl->Init();
        Game::GameEntry::instance = entry;
    }

    // Runs the controller's own launch up to the version check: consent given on an
    // earlier run, empty remote flags. Its manager is entry->versionManager().
    void StartLaunch() {
        launcher->SetActive(true);
        Tick();  // first frame: the bridge and the consent callbacks
        java->SendMessage("onAgreeAlready");
        Tick();  // the loading phase begins and waits for the flags
        java->SendMessage("onGetConfig", "{}");
        Tick();  // the game is entered: the check starts
    }

    Game::VersionMgr& NewManager(std::optional<Game::RetrySettings> retry = {}) {
        // On a part of the test's own, the manager keeps that part's retry settings.
        mgr = part ? std::make_unique<Game::VersionMgr>(*part) : std::make_unique<Game::VersionMgr>();
        if (part && !retry) return *mgr;
        Game::RetrySettings s = retry.value_or(Game::RetrySettings{});
        mgr->SetRetryPolicy(Game::RetryPolicy(s, [] { return 0.0; }));  // no jitter
        return *mgr;
    }

    void Tick(int frames = 1, double dt = 0.1) {
        for (int i = 0; i < frames; ++i) engine->Tick(dt);
    }
    // Frames of `dt` until `condition` holds; a short real pause between them lets
    // network replies arrive. False after `seconds` of real time.
    bool TickUntil(const std::function<bool()>& condition, double seconds = 30, double dt = 0.1) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            engine->Tick(dt);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    bool PanelShown() const { return netError->activeSelf(); }
    std::vector<std::pair<std::string, std::string>> Table(const Game::VersionMgr::Table& t) {
        return {t.begin(), t.end()};
    }
    static std::vector<std::string> Paths(const std::vector<Game::ResItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.res_path.value_or(""));
        return out;
    }

    TempDir tmp;
    fs::path dataDir;
    fs::path packagePath;
    std::unique_ptr<plat::engine::Engine> engine;
    plat::engine::ScopedLogCapture log;
    std::shared_ptr<plat::java::FakeJavaSide> java;
    Game::Loading* loading = nullptr;
    plat::engine::GameObject* netError = nullptr;
    plat::engine::Button* retryButton = nullptr;
    plat::engine::GameObject* launcher = nullptr;
    Game::GameEntry* entry = nullptr;
    std::vector<float> bars;
    Game::VersioningContext* part = nullptr;  // the managers' part; null: the process's
    std::unique_ptr<Game::VersionMgr> mgr;
    std::function<void()> initialAotHook;  // what a new process has installed
    int aotLoads = 0;
};

}  // namespace versiontest
