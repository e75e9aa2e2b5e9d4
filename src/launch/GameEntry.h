// The launch controller: the component on the launcher's scene object that
// drives the start of the app from the first frame to the hand-over to the
// hot-update code. Each step is started by the callback of the one before; the
// controller never blocks and never polls. Everything runs on the main thread.
//
// Other parts reach it only through `instance`: the version check and the
// download move the loading bar through instance->_Loading and build their
// query with instance->netUrl; the loading screen's retry button calls
// instance->RepeatCheck().
#pragma once
#include <memory>
#include <string>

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
    static constexpr const char* kTypeName = "GameEntry";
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

    std::unique_ptr<VersionMgr> versionMgr;
    // The on-demand downloader; the controller never calls it (it registers itself
    // as the process-wide instance that the hot-update code uses).
    std::unique_ptr<AssetBundleFramework::VersionDownMgr> _versionDownMgr;
    float loadingTime = 0;
    bool isIntoGame = false;
};

}  // namespace Game
