// The launch controller: the component on the launcher's scene object that
// drives the start of the app from the first frame to the hand-over to the
// hot-update code. Each step is started by the callback of the one before; the
// controller never blocks and never polls. Everything runs on the main thread.
//
// Other parts reach it only through `instance`: the version check and the
// download move the loading bar through instance->_Loading and build their
// query with instance->netUrl; the loading screen's retry button calls
// instance->RepeatCheck().
//
// Short path: when the hot-update code has set GameDefine::isExit (a re-entry
// in the same process), the first frame goes straight to entering the game and
// the hand-over; the bridge, the consent, the flags, the check, the download and
// the asset step are skipped.
//
// Failures: an exception of the bridge, the request builder or the bundles
// reaches the engine boundary of the step that raised it (the engine logs it)
// and the launch goes no further; the version manager shows its network-error
// panel for what a retry can mend. A missing entry object template makes the
// hand-over throw, naming it.
#pragma once
#include <memory>
#include <string>
#include <utility>

#include "platform/engine/Component.h"

namespace Kavri::Url {
class NetUrl;
}
namespace AssetBundleFramework {
class VersionDownMgr;
}

namespace Game {

class Loading;
class VersionMgr;

class GameEntry : public plat::engine::Component {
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
    // Registers this type under "GameEntry" for templates and scenes.
    static void RegisterType();

    GameEntry();
    ~GameEntry() override;

    // The loading screen, linked in the scene (field "_Loading", an ObjectPath
    // to the object that carries the Loading component). Every step writes to it.
    Loading* _Loading = nullptr;
    // The running controller: set on the first frame, cleared by LoadingEnd.
    static inline GameEntry* instance = nullptr;
    // The request builder, created when the game is entered.
    std::shared_ptr<Kavri::Url::NetUrl> netUrl;

    // The loading screen's retry: runs the failed step of the version manager
    // again (the version query by a new check on the same manager, a later step
    // where it stopped). Without a version manager (short path, or before the
    // game was entered) there is nothing to retry: an error line, nothing else.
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
    void Report(const std::string& eventName, const std::string& paramName,
                const std::string& paramValue);
    // Wraps a callback that the bridge keeps beyond this controller's life
    // (the receiver's fields): it does nothing once the controller is gone.
    template <typename F>
    auto WhileAlive(F f) {
        return [alive = std::weak_ptr<char>(alive_), f](auto&&... args) {
            if (!alive.expired()) f(std::forward<decltype(args)>(args)...);
        };
    }

    std::unique_ptr<VersionMgr> versionMgr;
    // The on-demand downloader; the controller never calls it (it registers itself
    // as the process-wide instance that the hot-update code uses).
    std::unique_ptr<AssetBundleFramework::VersionDownMgr> _versionDownMgr;
    float loadingTime = 0;
    bool isIntoGame = false;
    State state_ = State::Created;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace Game
