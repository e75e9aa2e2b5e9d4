/*
 * Ties the process-wide state of the folders together by holding references to their single
 * instances, and owns only the managers the launch keeps. A reset works on those same instances in
 * place, so references handed out earlier stay valid.
 */
#include "launch/ShellContext.h"

#include "base/BaseContext.h"
#include "bundles/BundlesContext.h"
#include "hot/HotContext.h"
#include "launch/GameEntry.h"
#include "net/NetContext.h"
#include "sdk/SdkContext.h"
#include "versioning/VersioningContext.h"

namespace Game {

ShellContext::ShellContext()
    : base(BaseContext::Process()),
      net(Kavri::Url::NetContext::Process()),
      sdk(SDK::SdkContext::Process()),
      versioning(VersioningContext::Process()),
      bundles(AssetBundleFramework::BundlesContext::Process()),
      hot(Kavri::Hot::HotContext::Process()) {}

ShellContext& ShellContext::Process() {
    static ShellContext context;
    return context;
}

// Pops one by one because a vector's own clear promises no destruction order.
void ShellContext::ReleaseKeptManagers() {
    while (!keptManagers.empty()) keptManagers.pop_back();
}

void ShellContext::ResetForTests() {
    ReleaseKeptManagers();
    GameEntry::instance = nullptr;
    hot.Reset();
    bundles.Reset();
    versioning.Reset();
    sdk.Reset();
    net.Reset();
    base.Reset();
}

}  // namespace Game
