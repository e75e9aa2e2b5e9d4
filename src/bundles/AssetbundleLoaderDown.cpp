#include "bundles/AssetbundleLoaderDown.h"

#include <unordered_set>

#include "bundles/BundleLoaderState.h"
#include "bundles/BundlesContext.h"
#include "bundles/VersionDownMgr.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/Files.h"

namespace AssetBundleFramework {

using Game::Debug;
using plat::engine::AssetBundle;
using plat::engine::AssetBundleManifest;
using plat::engine::BundleFileName;

namespace {
const std::string kManifestBundle = "Level";

// Reads the instance afresh for every use, because the downloader clears it when destroyed. On
// null the callers just return, which is what ends their request without a callback.
VersionDownMgr* Downloader(const std::string& what) {
    if (!VersionDownMgr::instance)
        Debug::LogError("AssetbundleLoaderDown: no on-demand downloader (VersionDownMgr) exists; " +
                        what + " is not fetched and its request ends");
    return VersionDownMgr::instance;
}

// Created on first use, dropped by the BundlesContext's reset.
std::unique_ptr<BundleLoaderState>& Slot() {
    return BundlesContext::Process().onDemand;
}
}  // namespace

// Building the state reads paths from the current engine, so the first call needs one. The
// reference dies with ResetForTests.
BundleLoaderState& AssetbundleLoaderDown::GetState() {
    auto& state = Slot();
    if (!state) state = std::make_unique<BundleLoaderState>();
    return *state;
}

std::string& AssetbundleLoaderDown::ROOT_PATH() {
    return GetState().ROOT_PATH;
}
std::string& AssetbundleLoaderDown::Download_Path() {
    return GetState().Download_Path;
}
std::shared_ptr<AssetBundleManifest> AssetbundleLoaderDown::manifest() {
    return GetState()._manifest;
}
// Counts entries rather than open bundles: a name whose open failed stays as a null entry, and an
// unloaded bundle keeps its entry too.
size_t AssetbundleLoaderDown::CachedBundleCount() {
    return GetState()._assetbundleDic.size();
}

// The wrapper drops the bundle argument and accepts an empty `downEnd`, which
// SimpleLoader::DownLoad relies on.
void AssetbundleLoaderDown::DownAssetBundleDependcy(const std::string& path, Callback downEnd) {
    Request(path, true, [downEnd = std::move(downEnd)](std::shared_ptr<AssetBundle>) {
        if (downEnd) downEnd();
    });
}

void AssetbundleLoaderDown::LoadAssetBundleDependcy(const std::string& path,
                                                    BundleCallback complate) {
    Request(path, false, [complate = std::move(complate)](std::shared_ptr<AssetBundle> bundle) {
        if (complate) complate(std::move(bundle));
    });
}

// `go` holds copies of everything it needs, since it may run long after this call has returned.
// With the manifest held it runs at once, otherwise after LoadManifest.
void AssetbundleLoaderDown::Request(const std::string& path, bool isDown, BundleCallback end) {
    auto go = [path, isDown, end = std::move(end)] {
        Debug::Log("Load Res: " + path);
        LoadAllDependenciesOf(
            path, [path, isDown, end] { LoadAssetBundle(path, end, isDown); }, isDown);
    };
    if (GetState()._manifest) {
        go();
        return;
    }
    // The key has to be set before LoadManifest, whose callback opens the first bundle of this
    // loader.
    AssetBundle::SetDecryptKey(Game::GameDefine::key());
    LoadManifest([go = std::move(go)] {
        // ReadManifest also succeeds when the opened bundle holds no usable manifest, so the
        // pointer is tested again. If it is null the request ends here.
        if (GetState()._manifest) go();
    });
}

void AssetbundleLoaderDown::LoadManifest(Callback complate) {
    VersionDownMgr* downloader = Downloader("the manifest bundle " + kManifestBundle);
    if (!downloader) return;
    downloader->TryGetRes(kManifestBundle, [complate = std::move(complate)](bool) {
        BundleLoaderState& s = GetState();
        // A request that overlapped this one may have read it meanwhile.
        if (!s._manifest) {
            const std::string file = plat::engine::JoinPath(s.Download_Path, kManifestBundle);
            if (!InsideAppFolders(file, "manifest bundle file") ||
                !s.ReadManifest(kManifestBundle, file))
                return;
        }
        if (complate) complate();
    });
}

// Depth-first walk on an explicit stack, so a deep dependency chain does not deepen the call
// stack. Example: A needs B and C, and B needs C. C finishes first, then B, and A's own edge to C
// is skipped as listed, giving [C, B]. RunList takes names from the end, so B is handled before C,
// and A follows last.
void AssetbundleLoaderDown::GetAllDependencie(const std::string& assetBundleName,
                                              std::vector<std::string>& list) {
    BundleLoaderState& s = GetState();
    // The frames point into the manifest's dependency vectors; this local pointer keeps them alive
    // for the whole walk.
    const std::shared_ptr<AssetBundleManifest> manifest = s._manifest;
    if (!manifest) return;
    std::unordered_set<std::string> inList(list.begin(), list.end());
    // Holds the names on the current path in folded form, so a cycle is noticed even when its
    // names differ in case.
    std::unordered_set<std::string> onStack{BundleFileName(assetBundleName)};
    std::vector<DependencyFrame> stack{
        {assetBundleName, &manifest->GetDirectDependencies(assetBundleName), 0}};
    while (!stack.empty()) {
        DependencyFrame& top = stack.back();
        if (top.next == top.deps->size()) {
            // The name is moved out before pop_back destroys its frame. The requested bundle
            // leaves an empty stack behind and is therefore not added to the list.
            std::string done = std::move(top.name);
            onStack.erase(BundleFileName(done));
            stack.pop_back();
            if (!stack.empty() && inList.insert(done).second) list.push_back(std::move(done));
            continue;
        }
        // The index advances before the edge is judged, so a skipped edge is not visited again.
        const std::string& dep = (*top.deps)[top.next++];
        const std::string folded = BundleFileName(dep);
        if (onStack.count(folded)) {
            s.ReportCycle(stack, dep);
            continue;
        }
        // Already listed: so are all of its own dependencies.
        if (inList.count(dep)) continue;
        onStack.insert(folded);
        // push_back may move the frames, so `top` must not be used after this. `dep` stays valid
        // because it refers into the manifest, not the stack.
        stack.push_back({dep, &manifest->GetDirectDependencies(dep), 0});
    }
}

void AssetbundleLoaderDown::LoadAllDependenciesOf(const std::string& assetBundleName,
                                                  Callback complate, bool isDown) {
    std::vector<std::string> list;
    GetAllDependencie(assetBundleName, list);
    LoadAllDependencies(
        std::move(list),
        [complate = std::move(complate)] {
            if (complate) complate();
        },
        isDown);
}

void AssetbundleLoaderDown::LoadAllDependencies(std::vector<std::string> list, Callback complate,
                                                bool isDown) {
    // The list is shared so that a callback arriving later continues with the names still left.
    RunList(std::make_shared<std::vector<std::string>>(std::move(list)), std::move(complate),
            isDown);
}

void AssetbundleLoaderDown::RunList(std::shared_ptr<std::vector<std::string>> list,
                                    Callback complate, bool isDown) {
    // A loop rather than a chain of nested callbacks: names whose bundles are
    // cached or current answer inside the call, and a long list of those must
    // not deepen the stack. A name answered later resumes the loop from its
    // callback.
    while (!list->empty()) {
        std::string name = std::move(list->back());
        list->pop_back();
        enum class Answer { Pending, Inline, Later };
        // Shared because a late callback outlives this loop. Pending means LoadAssetBundle is
        // still running, so the callback just leaves a mark for the loop; Later means the loop has
        // returned and the callback must restart it.
        auto answer = std::make_shared<Answer>(Answer::Pending);
        LoadAssetBundle(
            name,
            [list, complate, isDown, answer](std::shared_ptr<AssetBundle>) {
                if (*answer == Answer::Pending) {
                    *answer = Answer::Inline;
                    return;
                }
                RunList(list, complate, isDown);
            },
            isDown);
        if (*answer == Answer::Inline) continue;
        *answer = Answer::Later;
        // Also reached when LoadAssetBundle gave up without an answer. Nothing resumes the list
        // then, and `complate` is not called.
        return;
    }
    if (complate) complate();
}

void AssetbundleLoaderDown::LoadAssetBundle(const std::string& path, BundleCallback complate,
                                            bool isDown) {
    BundleLoaderState& s = GetState();
    const std::string key = BundleFileName(path);
    if (auto cached = s.CachedBundle(key)) {
        if (complate) complate(std::move(cached));
        return;
    }
    if (!plat::engine::IsSafeRelativePath(key)) {
        Debug::LogError("Refused bundle name \"" + path +
                        "\": not a relative path inside the persistent directory");
        if (complate) complate(nullptr);
        return;
    }
    VersionDownMgr* downloader = Downloader(key);
    if (!downloader) return;
    downloader->TryGetRes(key, [key, isDown, complate = std::move(complate)](bool) {
        BundleLoaderState& st = GetState();
        const std::string file = plat::engine::JoinPath(st.Download_Path, key);
        std::shared_ptr<AssetBundle> bundle;
        if (!isDown) {
            // Two requests that overlap both wait for the same file: the one
            // answered second takes the bundle the first opened.
            bundle = st.CachedBundle(key);
            if (!bundle && InsideAppFolders(file, "bundle file")) {
                bundle = AssetBundle::LoadFromFile(file, key);
                if (!bundle) BundleLoaderState::RecordOpenFailure(file);
                st._assetbundleDic[key] = bundle;
            }
        }
        if (complate) complate(bundle);
    });
}

}  // namespace AssetBundleFramework
