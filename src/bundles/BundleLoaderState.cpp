/*
 * Implements the steps the loaders take on their state: confining file paths, looking up open
 * bundles, reading the manifest and reporting failures. Loaders check a path with InsideAppFolders
 * before they open it, and a failed open is passed to RecordOpenFailure.
 */
#include "bundles/BundleLoaderState.h"

#include "versioning/LaunchFailure.h"
#include "platform/engine/AssetBundle.h"
#include "base/Debug.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "versioning/DownloadConfig.h"

namespace AssetBundleFramework {

using Game::Debug;
using plat::engine::AssetBundle;
using plat::engine::AssetBundleManifest;
using plat::engine::BundleFileName;

namespace {
const std::string kManifestAsset = "AssetBundleManifest";
}  // namespace

// The path must continue a root with a slash and a safe relative rest. With root "/data/app/",
// trimmed to "/data/app", the file "/data/app/level" passes on "level", while "/data/app2/level"
// fails because '2' follows the root.
bool InsideAppFolders(const std::string& file, std::string_view what) {
    std::string_view f = file;
    if (f.starts_with("file://")) f.remove_prefix(7);
    const plat::engine::Engine& engine = plat::engine::Engine::Current();
    for (std::string root : {Game::DownloadConfig::downLoadPath(), engine.persistentDataPath(),
                             engine.streamingAssetsPath()}) {
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        // The size test comes first: it keeps the index below in range and ensures that something
        // follows the slash.
        if (root.empty() || f.size() <= root.size() + 1 || !f.starts_with(root) ||
            f[root.size()] != '/')
            continue;
        if (plat::engine::IsSafeRelativePath(f.substr(root.size() + 1))) return true;
    }
    Debug::LogError("Refused " + std::string(what) + " " + file +
                    ": outside the persistent and package directories");
    return false;
}

BundleLoaderState::BundleLoaderState() {
    Download_Path = Game::DownloadConfig::downLoadPath();
    ROOT_PATH = plat::engine::Engine::Current().streamingAssetsPath() + "/Android";
    Debug::Log("ROOT_PATH:" + ROOT_PATH);
}

std::shared_ptr<AssetBundle> BundleLoaderState::CachedBundle(const std::string& key) const {
    auto it = _assetbundleDic.find(key);
    if (it != _assetbundleDic.end() && it->second && it->second->IsLoaded()) return it->second;
    return nullptr;
}

// True means the bundle opened, not that a manifest was found: the cast leaves `_manifest` null
// when the asset is missing or of another type.
bool BundleLoaderState::ReadManifest(const std::string& manifestBundle, const std::string& file) {
    Debug::Log("RootPath:" + ROOT_PATH);
    Debug::Log("manifestInfo:" + manifestBundle);
    Debug::Log("assetbundleFile:" + file);
    Debug::Log("jar:file://" + plat::engine::Engine::Current().dataPath() + "!/assets");
    auto bundle = AssetBundle::LoadFromFile(file, manifestBundle);
    if (!bundle) {
        RecordOpenFailure(file);
        return false;
    }
    // The asset is taken before the unload, and this pointer holds it until the cast.
    auto asset = bundle->LoadAsset(kManifestAsset);
    bundle->Unload(false);
    AssetBundle::ReleaseUnusedAssets();
    _manifest = std::dynamic_pointer_cast<AssetBundleManifest>(asset);
    Debug::Log("Load Manifest Finished");
    return true;
}

// With A, B, C on the stack and `dep` B, names are gathered from B onward, giving "B -> C -> B".
// The text is the duplicate key, so the same loop entered at C counts as another cycle.
void BundleLoaderState::ReportCycle(const std::vector<DependencyFrame>& stack,
                                    const std::string& dep) {
    const std::string folded = BundleFileName(dep);
    std::string cycle;
    bool on = false;
    for (auto& f : stack) {
        if (BundleFileName(f.name) == folded) on = true;
        if (on) cycle += f.name + " -> ";
    }
    cycle += dep;
    if (reportedCycles.insert(cycle).second)
        Debug::LogError("Cyclic bundle dependency, edge skipped: " + cycle);
}

void BundleLoaderState::RecordOpenFailure(const std::string& file) {
    // Reads the latest open failure, so call this right after the failed open, before another one.
    const auto& failure = AssetBundle::LastOpenFailure();
    if (!failure) return;
    using Game::FailureKind;
    bool packaged = file.rfind("jar:", 0) == 0;
    // A refused key outranks the file's location; otherwise a "jar:" prefix means the package.
    FailureKind kind = failure->keyRefused ? FailureKind::Key
                       : packaged          ? FailureKind::Package
                                           : FailureKind::LocalStorage;
    Game::LaunchFailures::Record(kind, "bundle " + file + ": " + failure->reason);
}

}  // namespace AssetBundleFramework
