#include "launch/ShellContext.h"

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "bundles/BundlesContext.h"
#include "hot/HotContext.h"
#include "launch/GameEntry.h"
#include "net/NetContext.h"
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
    Kavri::Hot::HotContext::Process().Reset();
    // bundles
    AssetBundleFramework::BundlesContext::Process().Reset();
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
