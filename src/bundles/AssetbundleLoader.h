// The packaged bundle loader: opens content bundles synchronously, each after
// the bundles it depends on, and hands out single assets from them.
//
// Where a bundle is read from: its file is its name in lower case, under the
// persistent directory when the version manager lists it as downloaded
// (VersionMgr::instance->CheckFileIsInVersionFile), else under the package
// bundle root (package directory + "/Android"). The manifest bundle is
// "Android"; the first request hands the engine the bundle key and loads it.
//
// Process-wide static state (the process BundlesContext's), created on first use
// and never released: the manifest (kept once loaded) and a cache of opened bundles
// by lower-case name that never unloads. A cache entry whose open failed, or whose bundle someone
// else unloaded, counts as absent and is opened again by the next request.
//
// Dependency walk: depth-first, every bundle opened after its own dependencies;
// each edge is logged ("Load dependency: " + name). Within one request a
// bundle's dependencies are walked once, however many ways lead to it, so a
// manifest with much sharing costs time linear in its edges. An edge that
// closes a cycle is skipped, with one error line naming the cycle (once per
// cycle per process).
//
// Main thread only; every operation is synchronous. Log lines go through
// Game::Debug.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "platform/engine/Asset.h"
#include "platform/engine/AssetBundle.h"

namespace AssetBundleFramework {

struct BundleLoaderState;

class AssetbundleLoader {
public:
    AssetbundleLoader() = delete;

    // The package bundle root and the persistent directory; writable, later
    // opens use the new values. A file they lead to outside the persistent and
    // package directories is not read (one error line, nothing opened).
    static std::string& ROOT_PATH();
    static std::string& Download_Path();

    // The bundle `path` (a bundle name), opened after all its dependencies, or
    // nullptr (no manifest, or the bundle cannot be opened).
    static std::shared_ptr<plat::engine::AssetBundle> LoadAssetBundleDependcy(
        const std::string& path);

    // The asset of `path` as a T, or nullptr. The asset name is the part of
    // `path` after its last "/" and before its last "."; a path without one
    // throws std::out_of_range after its bundles were opened.
    template <typename T>
    static std::shared_ptr<T> LoadRes(const std::string& path) {
        return std::dynamic_pointer_cast<T>(LoadResAsset(path));
    }
    static std::shared_ptr<plat::engine::Asset> LoadResAsset(const std::string& path);

    // "AppRes/Entry/Entry.prefab" -> "Entry", "appres/hybrid/System.dll.bytes"
    // -> "System.dll". Throws std::out_of_range when the last "." does not come
    // after the last "/".
    static std::string GetAssetName(const std::string& path);

    // Diagnostics and tests.
    static std::shared_ptr<plat::engine::AssetBundleManifest> manifest();
    static size_t CachedBundleCount();

private:
    static BundleLoaderState& GetState();
    static void LoadManifest();
    static void LoadAllDependencies(const std::string& assetBundleName);
    static std::shared_ptr<plat::engine::AssetBundle> LoadAssetBundle(const std::string& path);
};

}  // namespace AssetBundleFramework
