// The launch controller: the component on the launcher's scene object that
// drives the start of the app from the first frame to the hand-over to the
// hot-update code. Each step is started by the callback of the one before; the
// controller never blocks and never polls. Everything runs on the main thread.
//
// Other parts reach it only through `instance`: the loading screen's retry
// button calls instance->RepeatCheck(); the version check, the download and the
// hot-update loader (folders below this one) reach the same controller through
// the LaunchHost interface it provides: the bar and the error panel of
// _Loading, the request builder netUrl, and itself as the host of their frame
// tasks.
//
// Short path: when the hot-update code has set GameDefine::isExit (a re-entry
// in the same process), the first frame goes straight to entering the game and
// the hand-over; the bridge, the consent, the flags, the check, the download and
// the asset step are skipped.
//
// Lifetime: the version manager and the on-demand downloader that the
// controller creates stay alive for the process (the bundle loaders and the
// hot-update code use them after the game has loaded its own scenes and the
// launcher is gone); they go with the engine. Callbacks that they keep reach the
// controller only while it lives: once it is gone, one error line and nothing.
//
// Failures: an exception of the bridge, the request builder or the bundles
// reaches the engine boundary of the step that raised it (the engine logs it)
// and the launch goes no further; the version manager shows its network-error
// panel for what a retry can mend. A missing entry object template makes the
// hand-over throw, naming it.
#pragma once
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/engine/Component.h"
#include "versioning/LaunchHost.h"

namespace Kavri::Url {
class NetUrl;
}
namespace AssetBundleFramework {
class VersionDownMgr;
}

namespace Game {

class Loading;
class ShellContext;
class VersionMgr;

class GameEntry : public plat::engine::Component, public LaunchHost {
public:
    // Where the launch stands, as it moves through the steps.
    enum class State {
        Created,          // the engine made the object
        Started,          // first frame (step 1)
        AwaitingConsent,  // bridge started, consent callbacks registered (step 2)
        AwaitingFlags,    // consent given, flags callback registered (step 4)
        Entering,         // entering the game (step 6)
        Checking,         // version check running or waiting for its retry (step 7)
        Downloading,      // update download (step 9)
        LoadingAssets,    // asset step and hot-update code (step 11)
        Completing,       // 0.2 s before the hand-over (step 12)
        HandedOver,       // entry object placed (step 13)
        Done,             // LoadingEnd (step 14)
        Quit,             // consent refused
    };

    static constexpr const char* kTypeName = "GameEntry";
    // Object template path and suffix of the game's entry object.
    static constexpr const char* kEntryPath = "AppRes/Entry/Entry";
    static constexpr const char* kEntrySuffix = ".prefab";
    static constexpr float kHandOverDelay = 0.2f;
    // Registers this type under "GameEntry" for templates and scenes, and applies
    // the build settings below (hosts call it once at start-up, before the launcher
    // scene runs).
    static void RegisterType();
    // Makes the build's transfer and script limits (GameDefine) the process's
    // settings: the files in flight of the update download and the on-demand
    // downloader made afterwards, the hashing pool's size (when the pool is not made
    // yet) and the limits of script runtimes made afterwards.
    static void ApplyBuildSettings();

    GameEntry();
    ~GameEntry() override;

    // The loading screen, linked in the scene (field "_Loading", an ObjectPath
    // to the object that carries the Loading component). Every step writes to it.
    // Held by a reference that sees its destruction: use LoadingScreen().
    plat::engine::ComponentRef<Loading> _Loading;
    // The live loading screen, or null (one error line the first time it is found
    // gone after it was linked).
    Loading* LoadingScreen() const;
    // The running controller: set on the first frame, cleared by LoadingEnd.
    static inline GameEntry* instance = nullptr;
    // The request builder, created when the game is entered.
    std::shared_ptr<Kavri::Url::NetUrl> netUrl;

    // The loading screen's retry: runs the step of the version manager that
    // stopped again, once (VersionMgr::Resume). Without a version manager (short
    // path, or before the game was entered), when no step waits for a retry, or
    // once the launch is past its asset step, there is nothing to retry: one error
    // line, nothing else (no second hand-over, no event sent again).
    void RepeatCheck();
    // Called by the hot-update code when it ends the loading phase.
    void LoadingEnd();

    // The version manager of this launch (null before the check starts and on
    // the short path).
    VersionMgr* versionManager() const { return versionMgr.get(); }
    // The on-demand downloader of this launch (null until the game is entered).
    AssetBundleFramework::VersionDownMgr* versionDownManager() const {
        return _versionDownMgr.get();
    }
    State state() const { return state_; }

    void ApplyFields(const plat::engine::FieldMap& fields, plat::engine::GameObject* root) override;
    void Awake() override;
    void Start() override;
    // During the download: the download's byte sums to the loading screen each frame.
    void Update() override;

    // LaunchHost, for the folders below the launch.
    void ShowProgress(float value) override;
    void ShowNetworkError() override;
    Kavri::Url::NetUrl* RequestBuilder() override { return netUrl.get(); }
    plat::engine::Component& TaskHost() override { return *this; }

private:
    // The launch steps, in the order of the normal road.
    void InitSdk();
    void OnAgreeAlready();
    void OnAgreeAndEnter();
    void OnRefuseAndExist();
    void GameInit();
    void OnGetConfig(const std::string& info);
    void IntoGame();
    void StartCheckVersion();
    void CheckVersionEnd(bool isHaveUpdate);
    void DownLoadFiles();
    void DownLoadProgress(float progress);
    void DownLoadAssetEnd();
    void LoadAllAsset();
    void LoadComplate();
    void InitGameEntry();

    void SetBar(float value);
    void SampleDownloadBytes();
    void Report(const std::string& eventName, const std::string& paramName,
                const std::string& paramValue);
    // Sends a "GameProgress" event once per launch: a retried step does not send its
    // events again.
    void ReportProgress(const std::string& paramName, const std::string& paramValue);
    // Wraps a callback that outlives this controller (the bridge's receiver, the
    // managers kept for the process): once the controller is gone it logs one error
    // line naming `what` and does nothing.
    template <typename F>
    auto WhileAlive(const char* what, F f) {
        return [alive = std::weak_ptr<char>(alive_), what, f](auto&&... args) {
            if (alive.expired()) {
                LogGone(what);
                return;
            }
            f(std::forward<decltype(args)>(args)...);
        };
    }
    static void LogGone(const char* what);

    // The process's state this controller works on and hands down.
    ShellContext& context_;
    std::shared_ptr<VersionMgr> versionMgr;
    // The on-demand downloader; the controller never calls it (it registers itself
    // as the process-wide instance that the hot-update code uses).
    std::shared_ptr<AssetBundleFramework::VersionDownMgr> _versionDownMgr;
    std::set<std::string> reported_;
    mutable bool loadingGoneReported_ = false;
    float loadingTime = 0;
    bool isIntoGame = false;
    State state_ = State::Created;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace Game
