// The shell's process state as one object: each folder's part (its settings, hooks,
// caches and singletons; see the part's header) and what the launch itself keeps (the
// managers its controllers made).
//
//   base        BaseContext      GameDefine's settings, addresses, keys; the log switch
//   net         NetContext       the signing clock and its correction
//   sdk         SdkContext       the bridge's singleton and backend
//   versioning  VersioningContext download and retry settings, the version manager's
//                                hooks and frame budget, the download folder, the
//                                running launch's lookup, the kept launch failure
//   bundles     BundlesContext   the two bundle loaders' state
//   hot         HotContext       the hot-update loader's modules and runtime
//
// Who makes it: there is one, the process's (Process()), made on first use; the
// launch controller works on it and hands the parts down. Each folder reaches its
// own part without naming this class (the folders below the launch cannot), so the
// public names the game's code and the hot-update code use (GameDefine::isExit,
// SdkMgr::Instance(), AssetbundleLoader::LoadRes, ...) reach the same state.
//
// Lifetime: the process. ResetForTests puts every part back to what a new process
// has, so each test starts from the same state (the test fixtures call it before and
// after every test, once an engine of the test is gone; a test that stands for a new
// process mid-way calls it too).
//
// Threads: main thread only, as everything it holds.
#pragma once
#include <memory>
#include <vector>

namespace Kavri::Url {
struct NetContext;
}
namespace Kavri::Hot {
struct HotContext;
}
namespace SDK {
struct SdkContext;
}
namespace AssetBundleFramework {
struct BundlesContext;
}

namespace Game {

struct BaseContext;
struct VersioningContext;

class ShellContext {
public:
    // The process's context.
    static ShellContext& Process();

    // Every part back to a new process's state: the launch's first (the managers it
    // keeps, its running controller), then the folders below it, downward.
    void ResetForTests();

    BaseContext& base;
    Kavri::Url::NetContext& net;
    SDK::SdkContext& sdk;
    VersioningContext& versioning;
    AssetBundleFramework::BundlesContext& bundles;
    Kavri::Hot::HotContext& hot;

    // The managers the launch controllers of this process made, in creation order
    // (they live until the engine shuts down or the reset).
    std::vector<std::shared_ptr<void>> keptManagers;
    // Drops them, the latest first.
    void ReleaseKeptManagers();

private:
    ShellContext();
};

}  // namespace Game
