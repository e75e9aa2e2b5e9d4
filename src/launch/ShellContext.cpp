#include "launch/ShellContext.h"

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "bundles/AssetbundleLoader.h"
#include "bundles/AssetbundleLoaderDown.h"
#include "hot/HotDllMgr.h"
#include "launch/GameEntry.h"
#include "net/NetContext.h"
#include "platform/engine/Asset.h"
#include "sdk/SdkContext.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadWindow.h"
#include "versioning/LaunchFailure.h"
#include "versioning/LaunchHost.h"
#include "versioning/RetryPolicy.h"
#include "versioning/VersionMgr.h"

namespace Game {

ShellContext& ShellContext::Process() {
    static ShellContext context;
    return context;
}

void ShellContext::ResetForTests() {
    // launch
    GameEntry::ReleaseManagersForTests();
    GameEntry::instance = nullptr;
    LaunchHost::lookup = nullptr;
    // hot
    Kavri::Hot::HotDllMgr::ResetForTests();
    // bundles
    AssetBundleFramework::AssetbundleLoader::ResetForTests();
    AssetBundleFramework::AssetbundleLoaderDown::ResetForTests();
    plat::engine::SpriteAtlas::ClearAtlasRequestedHandlersForTests();
    // versioning
    VersionMgr::InitAotHook() = {};
    VersionMgr::OnDemandListHook() = {};
    VersionMgr::FrameWaitBudget() = 0.008;
    DownloadWindow::DefaultSettings() = {};
    RetryPolicy::DefaultSettings() = {};
    DownloadConfig::ResetForTests();
    LaunchFailures::Clear();
    LaunchFailures::SetObserver({});
    // net and sdk
    Kavri::Url::NetContext::Process().Reset();
    SDK::SdkContext::Process().Reset();
    // base
    BaseContext::Process().Reset();
}

}  // namespace Game
