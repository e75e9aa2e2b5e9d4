#include "bundles/AssetbundleLoader.h"

#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "bundles/BundleLoaderState.h"
#include "bundles/BundlesContext.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Files.h"
#include "versioning/VersionMgr.h"

namespace AssetBundleFramework {

using Game::Debug;
using plat::engine::AssetBundle;
using plat::engine::AssetBundleManifest;
using plat::engine::BundleFileName;

namespace {
const std::string kManifestBundle = "Android";

// False while no version manager exists, so bundles then come from the package.
bool ServedFromDownloads(const std::string& name) {
    return Game::VersionMgr::instance && Game::VersionMgr::instance->CheckFileIsInVersionFile(name);
}

// A listed downloaded copy that does not open is damaged: the version manager says
// whether the package's copy (the same file) serves or whether it is fetched again, in
// which case nothing serves it until then.
using Game::VersionMgr;
VersionMgr::DamagedCopy ReportDamagedCopy(const std::string& name) {
    if (!VersionMgr::instance) return VersionMgr::DamagedCopy::NotListed;
    return VersionMgr::instance->ReportDamagedCopy(name, "the bundle cannot be opened");
}

// Created on first use, dropped by the BundlesContext's reset.
std::unique_ptr<BundleLoaderState>& Slot() {
    return BundlesContext::Process().packaged;
}
}  // namespace

BundleLoaderState& AssetbundleLoader::GetState() {
    auto& state = Slot();
    if (!state) state = std::make_unique<BundleLoaderState>();
    return *state;
}

// The reference points into the loader state and dangles after ResetForTests.
std::string& AssetbundleLoader::ROOT_PATH() {
    return GetState().ROOT_PATH;
}
std::string& AssetbundleLoader::Download_Path() {
    return GetState().Download_Path;
}

std::shared_ptr<AssetBundleManifest> AssetbundleLoader::manifest() {
    return GetState()._manifest;
}

size_t AssetbundleLoader::CachedBundleCount() {
    return GetState()._assetbundleDic.size();
}

std::string AssetbundleLoader::GetAssetName(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // The second test catches a dot that belongs to a directory: in "a.b/c" the name starts at 4
    // but the last dot is at 1.
    if (dot == std::string::npos || dot < start)
        throw std::out_of_range("no asset name in \"" + path +
                                "\": its last \".\" does not come after its last \"/\"");
    return path.substr(start, dot - start);
}

std::shared_ptr<AssetBundle> AssetbundleLoader::LoadAssetBundleDependcy(const std::string& path) {
    BundleLoaderState& s = GetState();
    if (!s._manifest) {
        // The key has to be set before LoadManifest, which opens the first bundle. While no
        // manifest could be read, each request comes through here and tries again.
        AssetBundle::SetDecryptKey(Game::GameDefine::key());
        LoadManifest();
    }
    if (!s._manifest) return nullptr;
    Debug::Log("Load Res: " + path);
    // Failed dependencies are not reported back; the requested bundle is opened regardless.
    LoadAllDependencies(path);
    return LoadAssetBundle(path);
}

std::shared_ptr<plat::engine::Asset> AssetbundleLoader::LoadResAsset(const std::string& path) {
    auto bundle = LoadAssetBundleDependcy(path);
    // Returns before the asset name is looked at, so a path without one throws only if its bundle
    // opened.
    if (!bundle) return nullptr;
    return bundle->LoadAsset(GetAssetName(path));
}

void AssetbundleLoader::LoadManifest() {
    BundleLoaderState& s = GetState();
    const std::string packaged = s.ROOT_PATH + "/" + kManifestBundle;
    if (ServedFromDownloads(kManifestBundle)) {
        const std::string downloaded = s.Download_Path + "/" + kManifestBundle;
        if (!InsideAppFolders(downloaded, "manifest bundle file")) return;
        // The manifest names every bundle the code loads: like the hot-update modules it is
        // checked against this launch's signed server list, when there is one.
        std::optional<std::string> refused;
        if (VersionMgr::instance && VersionMgr::instance->ServesSignedRelease()) {
            try {
                refused = VersionMgr::instance->SignedListRefuses(
                    kManifestBundle, plat::engine::ToLowerHex(plat::engine::Md5File(downloaded)));
            } catch (const std::exception& e) {
                refused = std::string("cannot be read: ") + e.what();
            }
        }
        if (refused) {
            if (VersionMgr::instance->ReportDamagedCopy(kManifestBundle, "manifest " + *refused) !=
                VersionMgr::DamagedCopy::PackageServes)
                return;
        } else {
            if (s.ReadManifest(kManifestBundle, downloaded)) return;
            if (ReportDamagedCopy(kManifestBundle) != VersionMgr::DamagedCopy::PackageServes)
                return;
        }
    }
    if (!InsideAppFolders(packaged, "manifest bundle file")) return;
    s.ReadManifest(kManifestBundle, packaged);
}

// Opens a bundle when its frame is finished, which puts dependencies first. If A needs B and C,
// and both need D, the order is D, B, D again from the cache, C; A is left to the caller.
void AssetbundleLoader::LoadAllDependencies(const std::string& assetBundleName) {
    BundleLoaderState& s = GetState();
    // Held for the walk: the dependency lists below point into it.
    const std::shared_ptr<AssetBundleManifest> manifest = s._manifest;
    // Explicit stack: a deep manifest cannot exhaust the thread's stack.
    std::vector<DependencyFrame> stack;
    std::unordered_set<std::string> onStack;  // lower-case names on the current path
    std::unordered_set<std::string> walked;   // lower-case names whose dependencies are done
    stack.push_back({assetBundleName, &manifest->GetDirectDependencies(assetBundleName), 0});
    onStack.insert(BundleFileName(assetBundleName));

    while (!stack.empty()) {
        DependencyFrame& top = stack.back();
        if (top.next == top.deps->size()) {
            std::string done = std::move(top.name);
            std::string folded = BundleFileName(done);
            onStack.erase(folded);
            walked.insert(folded);
            stack.pop_back();
            if (!stack.empty()) LoadAssetBundle(done);  // the requested bundle is the caller's
            continue;
        }
        // The index advances before the push below, which may move the frames and invalidate top.
        // dep stays valid because it refers to the manifest's list, not to the frame.
        const std::string& dep = (*top.deps)[top.next++];
        const std::string folded = BundleFileName(dep);
        // A name still on the path closes a cycle. With A needing B and B needing A, the edge back
        // to A is skipped, B opens, and the caller then opens A.
        if (onStack.count(folded)) {
            s.ReportCycle(stack, dep);
            continue;
        }
        if (Debug::EnableLog) Debug::Log("Load dependency: " + dep);  // spares the text when off
        // The dependencies are not walked again, but the bundle is still requested: normally a
        // cache hit, and a new attempt if its open failed before.
        if (walked.count(folded)) {
            LoadAssetBundle(dep);
            continue;
        }
        onStack.insert(folded);
        stack.push_back({dep, &manifest->GetDirectDependencies(dep), 0});
    }
}

std::shared_ptr<AssetBundle> AssetbundleLoader::LoadAssetBundle(const std::string& path) {
    BundleLoaderState& s = GetState();
    const std::string key = BundleFileName(path);
    if (auto cached = s.CachedBundle(key)) return cached;
    // Names come from the manifest or the hot-update code; neither may leave the roots.
    if (!plat::engine::IsSafeRelativePath(key)) {
        Debug::LogError("Refused bundle name \"" + path +
                        "\": not a relative path inside the bundle roots");
        return nullptr;
    }
    std::string file;
    if (ServedFromDownloads(key)) {
        file = s.Download_Path + "/" + key;
    } else {
        file = s.ROOT_PATH + "/" + key;
        Debug::Log("bundlePath:" + file);
    }
    if (!InsideAppFolders(file, "bundle file")) return nullptr;
    auto bundle = AssetBundle::LoadFromFile(file, key);
    if (!bundle && ServedFromDownloads(key)) {
        // Fetched again: not cached, so the next request opens the new copy.
        if (ReportDamagedCopy(key) != VersionMgr::DamagedCopy::PackageServes) return nullptr;
        file = s.ROOT_PATH + "/" + key;
        Debug::Log("bundlePath:" + file);
        if (!InsideAppFolders(file, "bundle file")) return nullptr;
        bundle = AssetBundle::LoadFromFile(file, key);
    }
    if (!bundle) BundleLoaderState::RecordOpenFailure(file);
    s._assetbundleDic[key] = bundle;
    return bundle;
}

}  // namespace AssetBundleFramework
