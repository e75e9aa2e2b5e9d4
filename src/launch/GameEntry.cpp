#include "launch/GameEntry.h"

#include <stdexcept>
#include <variant>
#include <vector>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "bundles/SimpleLoader.h"
#include "bundles/VersionDownMgr.h"
#include "hot/HotDllMgr.h"
#include "launch/LaunchBindings.h"
#include "launch/Loading.h"
#include "launch/ShellContext.h"
#include "net/NetUrl.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/HashPool.h"
#include "platform/engine/TextFormat.h"
#include "platform/json/Record.h"
#include "platform/script/ScriptRuntime.h"
#include "sdk/SdkMgr.h"
#include "platform/http/HttpSettings.h"
#include "versioning/LaunchFailure.h"
#include "versioning/DownloadWindow.h"
#include "versioning/VersionMgr.h"
#include "versioning/VersioningContext.h"

namespace Game {

namespace {

// The managers the controllers of this process made are kept by the process context.
// Nothing in the game releases them; they go with the engine whose scenes host their
// tasks.
template <typename T>
std::shared_ptr<T> Keep(ShellContext& context, std::shared_ptr<T> manager) {
    if (context.keptManagers.empty())
        plat::engine::Engine::Current().OnShutdown([&context] { context.ReleaseKeptManagers(); });
    context.keptManagers.push_back(manager);
    return manager;
}

}  // namespace

void GameEntry::LogGone(const char* what) {
    Debug::LogError(std::string("GameEntry: the launch controller is gone; ") + what +
                    " does nothing");
}

Loading* GameEntry::LoadingScreen() const {
    if (Loading* screen = _Loading.Get()) return screen;
    if (_Loading.WasSet() && !loadingGoneReported_) {
        loadingGoneReported_ = true;
        Debug::LogError("GameEntry: the loading screen is gone; its bar and panel are not shown");
    }
    return nullptr;
}

void GameEntry::RegisterType() {
    ApplyBuildSettings();
    plat::engine::ComponentRegistry::Register<GameEntry>(kTypeName);
    LaunchBindings::Install();
}

void GameEntry::ApplyBuildSettings() {
    DownloadSettings& download = ShellContext::Process().versioning.download;
    download.concurrency = GameDefine::DownloadConcurrency();
    download.lookahead = GameDefine::DownloadLookahead();
    // The pool takes its size when it is made; one made already keeps its size.
    if (!plat::engine::HashPool::SetSharedThreads(GameDefine::HashThreads()) &&
        GameDefine::HashThreads() != 0 &&
        plat::engine::HashPool::Shared().threads() != GameDefine::HashThreads())
        Debug::Log("GameEntry: the hashing pool runs already with " +
                   std::to_string(plat::engine::HashPool::Shared().threads()) +
                   " threads; the build's HashThreads applies from the next start");
    plat::script::ScriptLimits limits;
    limits.memoryBytes = static_cast<size_t>(GameDefine::ScriptMemoryBytes());
    limits.instructionsPerCall = GameDefine::ScriptInstructionLimit();
    plat::script::ScriptRuntime::SetDefaultLimits(limits);
    plat::http::HttpSettings http = plat::http::HttpSettings::Current();
    http.storageReserveBytes = GameDefine::StorageReserveBytes();
    plat::http::HttpSettings::Set(http);
}

GameEntry::GameEntry() : context_(ShellContext::Process()) {
    ExposeMethod("InitGameEntry", [this] { InitGameEntry(); });
    // The folders below reach the running controller through LaunchHost.
    context_.versioning.launchHost = []() -> LaunchHost* { return instance; };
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
    if (Loading* screen = LoadingScreen()) screen->SetLoading(value);
}

void GameEntry::ShowProgress(float value) {
    SetBar(value);
    // The download moves the bar at each stored file; the last one may have no frame
    // of the download after it.
    if (state_ == State::Downloading) SampleDownloadBytes();
}

void GameEntry::ShowNetworkError() {
    if (Loading* screen = LoadingScreen()) screen->ShowError();
}

void GameEntry::Report(const std::string& eventName, const std::string& paramName,
                       const std::string& paramValue) {
    SDK::SdkMgr::Instance().ReportData(eventName, paramName, paramValue);
}

void GameEntry::ReportProgress(const std::string& paramName, const std::string& paramValue) {
    if (!reported_.insert(paramName + "/" + paramValue).second) return;
    Report("GameProgress", paramName, paramValue);
}

// ---- step 1: first frame ----
void GameEntry::Start() {
    instance = this;
    // The asset step loads the hot-update code through this hook; a host or a
    // test that installed its own keeps it.
    auto& initAot = context_.versioning.initAot;
    if (!initAot) initAot = [] { Kavri::Hot::HotDllMgr::InitAot(); };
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
    sdk.OnAgreeAlready(WhileAlive("OnAgreeAlready", [this] { OnAgreeAlready(); }));
    sdk.OnRefuseAndExist(WhileAlive("OnRefuseAndExist", [this] { OnRefuseAndExist(); }));
    sdk.OnAgreeAndEnter(WhileAlive("OnAgreeAndEnter", [this] { OnAgreeAndEnter(); }));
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
    sdk.SetOnGetCoinfig(
        WhileAlive("OnGetConfig", [this](const std::string& info) { OnGetConfig(info); }));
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
        _versionDownMgr = Keep(context_, std::make_shared<AssetBundleFramework::VersionDownMgr>(context_.versioning));
        LoadComplate();
    }
}

// ---- step 7: the version check ----
void GameEntry::StartCheckVersion() {
    ReportProgress("CheckVersion", "Begin");
    versionMgr = Keep(context_, std::make_shared<VersionMgr>(context_.versioning));
    _versionDownMgr = Keep(context_, std::make_shared<AssetBundleFramework::VersionDownMgr>(context_.versioning));
    state_ = State::Checking;
    versionMgr->StartCheckVersion(WhileAlive(
        "CheckVersionEnd", [this](bool isHaveUpdate) { CheckVersionEnd(isHaveUpdate); }));
}

// ---- step 7r: the retry of the loading screen ----
void GameEntry::RepeatCheck() {
    if (!versionMgr) {
        Debug::LogError("RepeatCheck: no version check to repeat");
        return;
    }
    if (state_ == State::Completing || state_ == State::HandedOver || state_ == State::Done) {
        Debug::LogError("RepeatCheck: the launch is past its version check; nothing to retry");
        return;
    }
    if (!versionMgr->HasStoppedStep()) {
        Debug::LogError("RepeatCheck: no step of the version check waits for a retry");
        return;
    }
    // The stopped step runs again, once; the launch goes on from its callbacks (a
    // download goes on with its own, the others through the check's).
    if (versionMgr->stoppedStep() != VersionMgr::Step::Download) state_ = State::Checking;
    // The retried step's failure is a failure of its own, with its own report.
    LaunchFailures::Clear();
    versionMgr->Resume();
}

// ---- step 8: the check result ----
void GameEntry::CheckVersionEnd(bool isHaveUpdate) {
    if (state_ == State::Completing || state_ == State::HandedOver || state_ == State::Done) {
        Debug::LogError("GameEntry: a version check ended after the hand-over was prepared; ignored");
        return;
    }
    ReportProgress("CheckVersion", "End");
    if (isHaveUpdate) {
        DownLoadFiles();
    } else {
        LoadAllAsset();
    }
}

// ---- step 9: the download ----
void GameEntry::DownLoadFiles() {
    if (!versionMgr) return;
    ReportProgress("DownLoadFiles", "Begin");
    state_ = State::Downloading;
    versionMgr->DownLoadFiles(
        WhileAlive("DownLoadProgress", [this](float progress) { DownLoadProgress(progress); }),
        WhileAlive("DownLoadAssetEnd", [this] { DownLoadAssetEnd(); }));
}

void GameEntry::DownLoadProgress(float progress) {
    SetBar(progress);
}

void GameEntry::Update() {
    if (state_ == State::Downloading) SampleDownloadBytes();
}

void GameEntry::SampleDownloadBytes() {
    Loading* screen = LoadingScreen();
    if (!screen || !versionMgr) return;
    DownloadWindow::Bytes b = versionMgr->downloadBytes();
    // Nothing in flight yet (or the window already gone): keep what was shown.
    if (b.done == 0 && b.known == 0) return;
    screen->SetDownloadBytes(engine().RealtimeSinceStartup(), b.done, b.known);
}

// ---- step 10: the download finished ----
void GameEntry::DownLoadAssetEnd() {
    ReportProgress("DownLoadFiles", "End");
    LoadAllAsset();
}

// ---- step 11: assets and hot-update code ----
void GameEntry::LoadAllAsset() {
    ReportProgress("LoadAllAsset", "Begin");
    state_ = State::LoadingAssets;
    versionMgr->LoadAllAsset(WhileAlive("the end of LoadAllAsset", [this] {
        ReportProgress("LoadAllAsset", "End");
        LoadComplate();
    }));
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
