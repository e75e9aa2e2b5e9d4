#include "bundles/AssetbundleLoaderDown.h"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "bundles/VersionDownMgr.h"
#include "launch/Debug.h"
#include "launch/GameDefine.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "versioning/DownloadConfig.h"

namespace AssetBundleFramework {

using Game::Debug;
using plat::engine::AssetBundle;
using plat::engine::AssetBundleManifest;
using plat::engine::BundleFileName;

namespace {
const std::string kManifestBundle = "Level";
const std::string kManifestAsset = "AssetBundleManifest";

VersionDownMgr* Downloader(const std::string& what) {
    if (!VersionDownMgr::instance)
        Debug::LogError("AssetbundleLoaderDown: no on-demand downloader (VersionDownMgr) exists; " +
                        what + " is not fetched and its request ends");
    return VersionDownMgr::instance;
}
}  // namespace

struct AssetbundleLoaderDown::State {
    std::string ROOT_PATH;
    std::string Download_Path;
    std::shared_ptr<AssetBundleManifest> _manifest;
    std::unordered_map<std::string, std::shared_ptr<AssetBundle>> _assetbundleDic;
    std::set<std::string> reportedCycles;
};

std::unique_ptr<AssetbundleLoaderDown::State>& AssetbundleLoaderDown::Slot() {
    static std::unique_ptr<State> state;
    return state;
}

AssetbundleLoaderDown::State& AssetbundleLoaderDown::GetState() {
    auto& state = Slot();
    if (!state) {
        state = std::make_unique<State>();
        state->Download_Path = Game::DownloadConfig::downLoadPath();
        state->ROOT_PATH = plat::engine::Engine::Current().streamingAssetsPath() + "/Android";
        Debug::Log("ROOT_PATH:" + state->ROOT_PATH);
    }
    return *state;
}

void AssetbundleLoaderDown::ResetForTests() {
    Slot().reset();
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
size_t AssetbundleLoaderDown::CachedBundleCount() {
    return GetState()._assetbundleDic.size();
}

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
    AssetBundle::SetDecryptKey(Game::GameDefine::key());
    LoadManifest([go = std::move(go)] {
        if (GetState()._manifest) go();
    });
}

void AssetbundleLoaderDown::LoadManifest(Callback complate) {
    VersionDownMgr* downloader = Downloader("the manifest bundle " + kManifestBundle);
    if (!downloader) return;
    downloader->TryGetRes(kManifestBundle, [complate = std::move(complate)](bool) {
        State& s = GetState();
        const std::string file = s.Download_Path + "/" + kManifestBundle;
        Debug::Log("RootPath:" + s.ROOT_PATH);
        Debug::Log("manifestInfo:" + kManifestBundle);
        Debug::Log("assetbundleFile:" + file);
        Debug::Log("jar:file://" + plat::engine::Engine::Current().dataPath() + "!/assets");
        auto bundle = AssetBundle::LoadFromFile(file);
        if (!bundle) return;
        auto asset = bundle->LoadAsset(kManifestAsset);
        bundle->Unload(false);
        AssetBundle::ReleaseUnusedAssets();
        s._manifest = std::dynamic_pointer_cast<AssetBundleManifest>(asset);
        Debug::Log("Load Manifest Finished");
        if (complate) complate();
    });
}

void AssetbundleLoaderDown::GetAllDependencie(const std::string& assetBundleName,
                                              std::vector<std::string>& list) {
    State& s = GetState();
    const std::shared_ptr<AssetBundleManifest> manifest = s._manifest;
    if (!manifest) return;
    struct Frame {
        std::string name;
        const std::vector<std::string>* deps;
        size_t next;
    };
    std::unordered_set<std::string> inList(list.begin(), list.end());
    std::unordered_set<std::string> onStack{BundleFileName(assetBundleName)};
    std::vector<Frame> stack{
        {assetBundleName, &manifest->GetDirectDependencies(assetBundleName), 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.deps->size()) {
            std::string done = std::move(top.name);
            onStack.erase(BundleFileName(done));
            stack.pop_back();
            if (!stack.empty() && inList.insert(done).second) list.push_back(std::move(done));
            continue;
        }
        const std::string& dep = (*top.deps)[top.next++];
        const std::string folded = BundleFileName(dep);
        if (onStack.count(folded)) {
            std::string cycle;
            bool on = false;
            for (auto& f : stack) {
                if (BundleFileName(f.name) == folded) on = true;
                if (on) cycle += f.name + " -> ";
            }
            cycle += dep;
            if (s.reportedCycles.insert(cycle).second)
                Debug::LogError("Cyclic bundle dependency, edge skipped: " + cycle);
            continue;
        }
        // Already listed: so are all of its own dependencies.
        if (inList.count(dep)) continue;
        onStack.insert(folded);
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
        return;
    }
    if (complate) complate();
}

void AssetbundleLoaderDown::LoadAssetBundle(const std::string& path, BundleCallback complate,
                                            bool isDown) {
    State& s = GetState();
    const std::string key = BundleFileName(path);
    auto it = s._assetbundleDic.find(key);
    if (it != s._assetbundleDic.end() && it->second && it->second->IsLoaded()) {
        if (complate) complate(it->second);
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
        State& st = GetState();
        const std::string file = st.Download_Path + "/" + key;
        std::shared_ptr<AssetBundle> bundle;
        if (!isDown) {
            bundle = AssetBundle::LoadFromFile(file);
            st._assetbundleDic[key] = bundle;
        }
        if (complate) complate(bundle);
    });
}

}  // namespace AssetBundleFramework
