// What the packaged and the on-demand bundle loaders share: the state each
// keeps for itself (the two bundle roots, the manifest once loaded, the cache
// of opened bundles by lower-case name, the cycles already reported) and the
// steps both take on it. Main thread only, as the loaders.
#pragma once
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/engine/AssetBundle.h"

namespace AssetBundleFramework {

// One bundle on the path of a depth-first dependency walk, with the index of
// its next direct dependency to visit.
struct DependencyFrame {
    std::string name;
    const std::vector<std::string>* deps;
    size_t next;
};

// True when `file` lies inside the persistent directory or the package
// directory (a "file://" form counts too). Otherwise one error line naming
// `what` and the file, and false. The loaders' roots are writable by the
// hot-update code, so every read they make is checked here first.
bool InsideAppFolders(const std::string& file, std::string_view what);

struct BundleLoaderState {
    std::string ROOT_PATH;
    std::string Download_Path;
    std::shared_ptr<plat::engine::AssetBundleManifest> _manifest;
    std::unordered_map<std::string, std::shared_ptr<plat::engine::AssetBundle>> _assetbundleDic;
    std::set<std::string> reportedCycles;

    // The persistent directory and the package bundle root (package directory
    // + "/Android", logged as "ROOT_PATH:...").
    BundleLoaderState();

    // The cached bundle of the lower-case name `key` while it is still open;
    // nullptr when none was opened, its open failed or it was unloaded since.
    std::shared_ptr<plat::engine::AssetBundle> CachedBundle(const std::string& key) const;

    // Opens the manifest bundle `file` (of the bundle `manifestBundle`), keeps
    // its manifest and releases the bundle. False when the file cannot be
    // opened; the manifest stays unset then.
    bool ReadManifest(const std::string& manifestBundle, const std::string& file);
    // After a bundle at `file` failed to open: records the launch's failure cause
    // (the key, the package or the persistent directory, by what went wrong).
    static void RecordOpenFailure(const std::string& file);

    // The edge from the top of `stack` to `dep` closes a cycle: one error line
    // naming it, the first time this cycle is met.
    void ReportCycle(const std::vector<DependencyFrame>& stack, const std::string& dep);
};

}  // namespace AssetBundleFramework
