// The on-demand bundle loader: the asynchronous twin of AssetbundleLoader for
// the on-demand build. A request first has the on-demand downloader
// (VersionDownMgr::instance) make each bundle involved present and current in
// the persistent directory, then opens the bundles from there (unless only a
// download was asked for) and reports through a callback.
//
// Files: the manifest bundle "Level" and every bundle (its name in lower case)
// lie in the persistent directory; there is no package fallback. State of its
// own, as AssetbundleLoader's: the manifest, kept once loaded, and a cache of
// opened bundles by lower-case name.
//
// Order: the dependencies of a bundle are collected depth-first (each after
// its own, each once) and then handled one at a time from the end of that
// list to its start; the requested bundle comes last. An edge that closes a
// dependency cycle is skipped with one error line naming the cycle.
//
// Callbacks: on the main thread, inside the call when every file involved is
// cached or current, else in the frame a download completes; each at most
// once. A request ends without its callback when the manifest cannot be had,
// when a download is given up or cannot be written, and when no on-demand
// downloader exists (one error line). Log lines go through Game::Debug.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Asset.h"
#include "platform/engine/AssetBundle.h"

namespace AssetBundleFramework {

struct BundleLoaderState;

class AssetbundleLoaderDown {
public:
    using BundleCallback = std::function<void(std::shared_ptr<plat::engine::AssetBundle>)>;
    using Callback = std::function<void()>;

    AssetbundleLoaderDown() = delete;

    static std::string& ROOT_PATH();      // the package bundle root (log lines only)
    // Where every file of this loader is read; writable, confined as
    // AssetbundleLoader's roots are.
    static std::string& Download_Path();

    // `downEnd()` once `path` and all its dependencies are present and current;
    // nothing is opened or cached.
    static void DownAssetBundleDependcy(const std::string& path, Callback downEnd);
    // `complate(bundle)` with the opened bundle `path` (nullptr when it cannot
    // be opened) once it and all its dependencies were fetched and opened.
    static void LoadAssetBundleDependcy(const std::string& path, BundleCallback complate);
    // Handles the names of `list` from its end to its start, one after another,
    // then calls `complate()`. isDown: fetch only; else fetch, open and cache.
    static void LoadAllDependencies(std::vector<std::string> list, Callback complate,
                                    bool isDown = true);
    // Assets of this build are taken inside callbacks: always nullptr.
    template <typename T>
    static std::shared_ptr<T> LoadRes(const std::string& path) {
        return nullptr;
    }

    // Diagnostics and tests.
    static std::shared_ptr<plat::engine::AssetBundleManifest> manifest();
    static size_t CachedBundleCount();

private:
    static BundleLoaderState& GetState();
    static void Request(const std::string& path, bool isDown, BundleCallback end);
    static void LoadAllDependenciesOf(const std::string& assetBundleName, Callback complate,
                                      bool isDown);
    static void GetAllDependencie(const std::string& assetBundleName,
                                  std::vector<std::string>& list);
    static void RunList(std::shared_ptr<std::vector<std::string>> list, Callback complate,
                        bool isDown);
    static void LoadAssetBundle(const std::string& path, BundleCallback complate,
                                bool isDown = true);
    static void LoadManifest(Callback complate);
};

}  // namespace AssetBundleFramework
