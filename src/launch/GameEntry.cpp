#include "launch/GameEntry.h"

#include <stdexcept>
#include <variant>

#include "bundles/SimpleLoader.h"
#include "bundles/VersionDownMgr.h"
#include "launch/Debug.h"
#include "launch/GameDefine.h"
#include "launch/Loading.h"
#include "net/NetUrl.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/TextFormat.h"
#include "platform/json/Record.h"
#include "sdk/SdkMgr.h"
#include "versioning/VersionMgr.h"

namespace Game {

void GameEntry::RegisterType() {
    plat::engine::ComponentRegistry::Register<GameEntry>(kTypeName);
}

GameEntry::GameEntry() {
    ExposeMethod("InitGameEntry", [this] { InitGameEntry(); });
}

GameEntry::~GameEntry() {
    // Nothing may reach a controller that is gone.
    if (instance == this) instance = nullptr;
}

void GameEntry::ApplyFields(const plat::engine::FieldMap& fields, plat::engine::GameObject* root) {
    const plat::engine::FieldValue* v = plat::engine::FindField(fields, "_Loading");
    if (!v || !root) return;
    const auto* path = std::get_if<plat::engine::ObjectPath>(v);
    if (!path) return;
    plat::engine::GameObject* object = path->path.empty() ? root : root->FindChild(path->path);
    _Loading = object ? object->GetComponent<Loading>() : nullptr;
    if (!_Loading) Debug::LogError("GameEntry: field _Loading names no loading screen");
}

void GameEntry::Awake() {
    engine().SetPerformanceReporting(false);
}

void GameEntry::SetBar(float value) {
    if (_Loading) _Loading->SetLoading(value);
}

void GameEntry::Report(const std::string& eventName, const std::string& paramName,
                       const std::string& paramValue) {
    SDK::SdkMgr::Instance().ReportData(eventName, paramName, paramValue);
}

// ---- step 1: first frame ----
void GameEntry::Start() {
    instance = this;
    state_ = State::Started;
    auto& e = engine();
    e.SetTargetFrameRate(70);
    e.SetRunInBackground(true);
    e.SetSleepTimeout(plat::engine::Engine::kNeverSleep);
    GameDefine::clientAppVersion = e.appVersion();
    SetBar(0);
    if (GameDefine::isExit) {
        IntoGame();
    } else {
        InitSdk();
    }
}

// ---- step 2: the bridge and the consent callbacks ----
void GameEntry::InitSdk() {
    auto& sdk = SDK::SdkMgr::Instance();
    sdk.Init();
    state_ = State::AwaitingConsent;
    sdk.OnAgreeAlready(WhileAlive([this] { OnAgreeAlready(); }));
    sdk.OnRefuseAndExist(WhileAlive([this] { OnRefuseAndExist(); }));
    sdk.OnAgreeAndEnter(WhileAlive([this] { OnAgreeAndEnter(); }));
}

// ---- step 3: the consent answer ----
void GameEntry::OnAgreeAlready() {
    SDK::SdkMgr::Instance().CloseSplash();
    GameInit();
}

void GameEntry::OnAgreeAndEnter() {
    Debug::Log("GameEntry OnAgreeAndEnter");
    SDK::SdkMgr::Instance().CloseSplash();
    GameInit();
    Report("b_first_show_agreement", "b_first_show_agreement", "b_first_show_agreement");
}

void GameEntry::OnRefuseAndExist() {
    state_ = State::Quit;
    engine().Quit(0);
}

// ---- step 4: the loading phase begins ----
void GameEntry::GameInit() {
    SetBar(0.1f);
    Debug::Log("GameEntry GameInit");
    auto& sdk = SDK::SdkMgr::Instance();
    sdk.GetClientInfo();  // the bridge fetches and keeps the client record now
    loadingTime = engine().Time();
    Report("loading_scene_show", "loading_scene_show", "loading_scene_show");
    if (!isIntoGame) state_ = State::AwaitingFlags;
    sdk.SetOnGetCoinfig(WhileAlive([this](const std::string& info) { OnGetConfig(info); }));
}

// ---- step 5: the remote flags (on every arrival, also after entering) ----
void GameEntry::OnGetConfig(const std::string& info) {
    std::optional<SDK::SdkMgr::ConfmeData> flags;
    std::string problem;
    try {
        flags = plat::json::FromJson<SDK::SdkMgr::ConfmeData>(info);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (flags) {
        GameDefine::forbid_red_envelope = flags->forbid_red_envelope;
        GameDefine::forbid_pai = flags->forbid_pai;
        GameDefine::auth_type = flags->ysdk_flag;
    } else {
        // The game runs on the flags it has; a broken message must not stop the launch.
        Debug::LogError("GameEntry OnGetConfig: the flags message is no ConfmeData object (" +
                        problem + "), the flags stay as they are: " + info);
    }
    IntoGame();
}

// ---- step 6: enter the game ----
void GameEntry::IntoGame() {
    if (isIntoGame) return;
    state_ = State::Entering;
    netUrl = std::make_shared<Kavri::Url::NetUrl>();
    netUrl->Init();
    isIntoGame = true;
    Report("EnterGame", "EnterGame", "EnterGame");
    if (!GameDefine::isExit) {
        StartCheckVersion();
    } else {
        _versionDownMgr = std::make_unique<AssetBundleFramework::VersionDownMgr>();
        LoadComplate();
    }
}

// ---- step 7: the version check ----
void GameEntry::StartCheckVersion() {
    Report("GameProgress", "CheckVersion", "Begin");
    versionMgr = std::make_unique<VersionMgr>();
    _versionDownMgr = std::make_unique<AssetBundleFramework::VersionDownMgr>();
    state_ = State::Checking;
    versionMgr->StartCheckVersion([this](bool isHaveUpdate) { CheckVersionEnd(isHaveUpdate); });
}

// ---- step 7r: the retry of the loading screen ----
void GameEntry::RepeatCheck() {
    if (!versionMgr) {
        Debug::LogError("RepeatCheck: no version check to repeat");
        return;
    }
    // A step that stopped on the panel (lists, download, a write) goes on where
    // it stopped; a failed version query runs the check again.
    if (versionMgr->Resume()) return;
    state_ = State::Checking;
    versionMgr->StartCheckVersion([this](bool isHaveUpdate) { CheckVersionEnd(isHaveUpdate); });
}

// ---- step 8: the check result ----
void GameEntry::CheckVersionEnd(bool isHaveUpdate) {
    Report("GameProgress", "CheckVersion", "End");
    if (isHaveUpdate) {
        DownLoadFiles();
    } else {
        LoadAllAsset();
    }
}

// ---- step 9: the download ----
void GameEntry::DownLoadFiles() {
    if (!versionMgr) return;
    Report("GameProgress", "DownLoadFiles", "Begin");
    state_ = State::Downloading;
    versionMgr->DownLoadFiles([this](float progress) { DownLoadProgress(progress); },
                              [this] { DownLoadAssetEnd(); });
}

void GameEntry::DownLoadProgress(float progress) {
    SetBar(progress);
}

// ---- step 10: the download finished ----
void GameEntry::DownLoadAssetEnd() {
    Report("GameProgress", "DownLoadFiles", "End");
    LoadAllAsset();
}

// ---- step 11: assets and hot-update code ----
void GameEntry::LoadAllAsset() {
    Report("GameProgress", "LoadAllAsset", "Begin");
    state_ = State::LoadingAssets;
    versionMgr->LoadAllAsset([this] {
        Report("GameProgress", "LoadAllAsset", "End");
        LoadComplate();
    });
}

// ---- step 12: complete ----
void GameEntry::LoadComplate() {
    SetBar(0.6f);
    state_ = State::Completing;
    Invoke("InitGameEntry", kHandOverDelay);
}

// ---- step 13: the hand-over ----
void GameEntry::InitGameEntry() {
    plat::engine::GameObject* entry = AssetBundleFramework::SimpleLoader::InstantiateGameObject(
        kEntryPath, gameObject(), kEntrySuffix);
    // Without the entry object no game code ever runs: the launch ends here, loudly.
    if (!entry)
        throw std::runtime_error(std::string("the entry object template ") + kEntryPath +
                                 kEntrySuffix + " is not in the content bundles");
    state_ = State::HandedOver;
}

// ---- step 14: end of the loading phase ----
void GameEntry::LoadingEnd() {
    loadingTime = engine().Time() - loadingTime;
    Report("loading_scene_close", "time", plat::engine::FormatFloat(loadingTime));
    state_ = State::Done;
    instance = nullptr;
}

}  // namespace Game
