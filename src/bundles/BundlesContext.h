// The bundles folder's part of the shell's process state: the state each bundle
// loader keeps (AssetbundleLoader's and AssetbundleLoaderDown's roots, manifest and
// cache of opened bundles), each made on its loader's first use.
//
// Who makes it: one per process (Process()), made on first use; the loaders' static
// names reach it. The launch's ShellContext resets it with the parts of the other
// folders; a test that wants a loader's fresh state drops just that one.
//
// Threads: main thread only, as the loaders.
#pragma once
#include <memory>

namespace AssetBundleFramework {

struct BundleLoaderState;

struct BundlesContext {
    BundlesContext();
    ~BundlesContext();
    BundlesContext(const BundlesContext&) = delete;
    BundlesContext& operator=(const BundlesContext&) = delete;

    static BundlesContext& Process();
    // Both loaders' state dropped (the next use initialises again), and the atlas
    // handlers the bundles registered with the engine.
    void Reset();
    // One loader's state dropped.
    void ResetPackagedLoader();
    void ResetOnDemandLoader();

    std::unique_ptr<BundleLoaderState> packaged;  // AssetbundleLoader's
    std::unique_ptr<BundleLoaderState> onDemand;  // AssetbundleLoaderDown's
};

}  // namespace AssetBundleFramework
