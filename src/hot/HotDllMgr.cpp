#include "hot/HotDllMgr.h"

#include <algorithm>
#include <cctype>

#include "bundles/AssetbundleLoader.h"
#include "hot/HotContext.h"
#include "hot/ServiceBindings.h"
#include "versioning/LaunchFailure.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/BundleFormat.h"
#include "platform/engine/BundleSource.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/TextFormat.h"
#include "platform/http/WebRequest.h"
#include "platform/script/ScriptRuntime.h"
#include "versioning/DownloadConfig.h"
#include "versioning/LaunchHost.h"
#include "versioning/MD5Helper.h"
#include "versioning/VersionMgr.h"

namespace Kavri::Hot {

using Game::Debug;

namespace {

// The one module that LoadAot runs through LoadModule; the AOT names only supply metadata.
const char* const kMainModule = "Assembly-CSharp.dll";

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Lower-cased so that Judge can compare it directly with a lower-cased list entry.
std::string Md5Hex(const std::vector<uint8_t>& bytes) {
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Lower(OrvModel::MD5Helper::GetStrMd5(view));
}

// Checks `actual` against the digest that `list` records for `file`.
void Judge(HotDllMgr::Origin& o, const Game::VersionMgr::Table* table, const std::string& key) {
    // Expects o.file, o.list and o.actual to be set already. An empty o.problem afterwards means
    // the digests agree; letter case does not count, so a recorded "AB12" matches an actual
    // "ab12".
    if (!table) {
        o.problem = "cannot be checked: there are no version lists to check " + o.file + " against";
        return;
    }
    // o.recorded stays unset when the list has no entry, which separates "no digest" from "wrong
    // digest" here and in CollectFromBundles.
    if (const std::string* d = table->Find(key)) o.recorded = *d;
    if (!o.recorded) {
        o.problem = "cannot be checked: the " + o.list + " list records no digest for " + key;
    } else if (Lower(*o.recorded) != o.actual) {
        o.problem = "does not match its recorded digest: " + o.file + " has MD5 " + o.actual +
                    ", the " + o.list + " list records " + *o.recorded;
    }
}

// The bytes of the text asset `assetName` in the sealed bundle `file`.
std::vector<uint8_t> TextOf(const plat::engine::Bytes& file, const std::string& assetName) {
    namespace bf = plat::engine::bundle_format;
    // Opens the bytes already in memory rather than the file, so the module comes from exactly
    // what was hashed. Names are compared without regard to case and the first match decides; a
    // match of another asset kind throws instead of searching on.
    plat::engine::MemoryByteSource source(file);
    bf::OpenedBundle opened = bf::OpenSealed(source, Game::GameDefine::key());
    for (auto& rec : opened.assets) {
        if (Lower(rec.name) != Lower(assetName)) continue;
        auto text = std::dynamic_pointer_cast<plat::engine::TextAsset>(
            bf::DecodeAsset(rec.kind, rec.name, std::move(rec.data)));
        if (!text) throw std::runtime_error(assetName + " is not a text asset");
        return text->bytes();
    }
    throw std::runtime_error("no asset named " + assetName);
}

}  // namespace

std::vector<std::string>& HotDllMgr::AOTMetaAssemblyNames() {
    return HotContext::Process().aotNames;
}

std::vector<std::string>& HotDllMgr::hotPath() {
    return HotContext::Process().hotPath;
}

std::map<std::string, std::vector<uint8_t>>& HotDllMgr::s_assetDatas() {
    return HotContext::Process().assetDatas;
}

std::map<std::string, HotDllMgr::Origin>& HotDllMgr::s_origins() {
    return HotContext::Process().origins;
}

// The pointer refers into the map: it survives later insertions, sees a re-collected module's new
// values, and dangles once ResetForTests clears the map.
const HotDllMgr::Origin* HotDllMgr::OriginOf(const std::string& dllName) {
    auto it = s_origins().find(dllName);
    return it == s_origins().end() ? nullptr : &it->second;
}

plat::script::ScriptRuntime& HotDllMgr::Runtime() {
    auto* runtime = HotContext::Process().runtime;
    return runtime ? *runtime : plat::script::ScriptRuntime::Current();
}

void HotDllMgr::SetRuntime(plat::script::ScriptRuntime* runtime) {
    HotContext::Process().runtime = runtime;
}

// Uses find rather than operator[], so asking for an unknown name throws and leaves no empty entry
// that LoadAot would count as present. The reference is into the map, not a copy.
const std::vector<uint8_t>& HotDllMgr::GetAssetData(const std::string& dllName) {
    Debug::Log("GetAssetData:" + dllName);
    auto it = s_assetDatas().find(dllName);
    if (it == s_assetDatas().end())
        throw std::out_of_range("GetAssetData: no module named " + dllName);
    return it->second;
}

void HotDllMgr::InitAot() {
    if (!Game::GameDefine::isVersion) return;
    for (const auto& name : AOTMetaAssemblyNames()) CollectFromBundles(name);
    for (const auto& name : hotPath()) CollectFromBundles(name);
    if (auto* vm = Game::VersionMgr::instance; vm && vm->FetchingAgain()) {
        // Damaged downloaded copies are fetched again (the version manager said which);
        // nothing is loaded until the release is whole. No panel: the asset step waits.
        throw HotLoadError(
            "the hot-update code is not loaded yet: damaged downloaded copies are fetched again");
    }
    LoadAot();
}

void HotDllMgr::CollectFromBundles(const std::string& name, bool again) {
    Origin o;
    o.list = "package";
    if (!plat::engine::IsSafeRelativePath(name)) {
        o.problem = "is refused: the module name is not a plain relative name";
        s_origins()[name] = o;
        return;
    }
    const std::string path = "appres/hybrid/" + name + ".bytes";
    o.file = path;
    // What SimpleLoader::Load does, keeping the bundle: its path says which file the bytes came
    // from.
    using AssetBundleFramework::AssetbundleLoader;
    auto bundle = AssetbundleLoader::LoadAssetBundleDependcy(path);
    auto asset =
        bundle ? bundle->LoadAsset<plat::engine::TextAsset>(AssetbundleLoader::GetAssetName(path))
               : nullptr;
    if (!asset) {
        o.problem = "is missing: its text asset " + path + " is not in the content bundles";
        s_origins()[name] = o;
        return;
    }
    // The digest lists name bundle files as the loader stores them: lower case.
    const std::string key = Lower(path);
    o.file = bundle->path();
    const std::string downloaded = Game::DownloadConfig::downLoadPath() + "/";
    const bool persistent = o.file.rfind(downloaded, 0) == 0;
    o.list = persistent ? "downloaded" : "package";
    // One read of the file serves both the digest and the module bytes: the
    // loader's cache may hold a copy opened before the file last changed.
    const plat::engine::Bytes file = plat::engine::ReadBundleSourceBytes(o.file);
    o.actual = Md5Hex(file);
    Game::VersionMgr* vm = Game::VersionMgr::instance;
    Judge(o, vm ? (persistent ? &vm->dicDownLoadLocalPath : &vm->dicPackagePath) : nullptr, key);
    // What the downloaded list vouches for must also be what this launch's signed server
    // list names: the downloaded list is only this device's own record.
    if (o.problem.empty() && persistent && vm)
        if (auto why = vm->SignedListRefuses(key, o.actual)) o.problem = *why;
    if (o.problem.empty()) {
        try {
            s_assetDatas()[name] = TextOf(file, AssetbundleLoader::GetAssetName(path));
        } catch (const std::exception& e) {
            o.problem =
                "cannot be read: " + o.file + " is not a bundle holding the module: " + e.what();
        }
    }
    // A downloaded copy that fails its recorded digest (or does not open) is damaged
    // storage: the version manager fetches it again, or the package's copy of the same
    // file serves.
    if (!o.problem.empty() && persistent && o.recorded && vm) {
        const auto fate = vm->ReportDamagedCopy(key, "module " + name + " " + o.problem);
        // Not cached any more: the bundle the next collection opens is the one that serves.
        bundle->Unload(false);
        if (fate == Game::VersionMgr::DamagedCopy::PackageServes && !again) {
            CollectFromBundles(name, true);
            return;
        }
    }
    s_origins()[name] = o;
}

// Checks the whole set before touching the runtime, so a missing or faulty module stops the launch
// with nothing half loaded.
void HotDllMgr::LoadAot() {
    std::vector<std::string> needed = AOTMetaAssemblyNames();
    needed.push_back(kMainModule);
    std::vector<std::string> faults;
    for (const auto& name : needed) {
        // The recorded problem is looked at before the bytes: after a failed repeat, the map may
        // still hold bytes from an earlier try, and these must not be loaded.
        const Origin* o = OriginOf(name);
        if (o && !o->problem.empty())
            faults.push_back("module " + name + " " + o->problem);
        else if (!o || !s_assetDatas().count(name))
            faults.push_back("module " + name + " is missing");
    }
    // Stop always throws, so the code below runs only with a complete set.
    if (!faults.empty()) Stop(faults);

    plat::script::ScriptRuntime& runtime = Runtime();
    // Bindings first, then metadata, then the main module, so both are in place before its code is
    // loaded.
    ServiceBindings::Register(runtime.binder());
    LoadMetadataForAOTAssemblies();
    // Only a ScriptError becomes a recorded launch failure; other exceptions pass to the caller
    // unchanged.
    try {
        runtime.LoadModule(GetAssetData(kMainModule));
    } catch (const plat::script::ScriptError& e) {
        Stop({std::string("module ") + kMainModule + " failed to load: " + e.what()});
    }
}

// A result other than Success does not end the launch: it is logged, with a warning if the runtime
// gives details, and the next assembly follows.
void HotDllMgr::LoadMetadataForAOTAssemblies() {
    using plat::script::HomologousImageMode;
    const HomologousImageMode mode = HomologousImageMode::SuperSet;
    plat::script::ScriptRuntime& runtime = Runtime();
    for (const auto& name : AOTMetaAssemblyNames()) {
        auto code = runtime.LoadMetadataForAOTAssembly(GetAssetData(name), mode);
        Debug::Log(plat::engine::FormatText(
            "LoadMetadataForAOTAssembly:{0}. mode:{1} ret:{2}",
            {name, plat::script::ToString(mode), plat::script::ToString(code)}));
        if (code != plat::script::LoadImageErrorCode::Success &&
            !runtime.lastSupplementDetail().empty())
            Debug::LogWarning(name + ": " + runtime.lastSupplementDetail());
    }
}

// Never returns normally. Each fault gets its own error line, while the failure record and the
// exception carry them joined, as in "module a.dll is missing; module b.dll is missing".
void HotDllMgr::Stop(const std::vector<std::string>& faults) {
    std::string all;
    for (const auto& f : faults) {
        Debug::LogError("HotDllMgr: " + f);
        all += (all.empty() ? "" : "; ") + f;
    }
    Game::LaunchFailures::Record(Game::FailureKind::HotCode, all);
    // The error display is skipped when no launch controller is running; the throw happens
    // regardless.
    if (auto* launch = Game::LaunchHost::Current()) launch->ShowNetworkError();
    throw HotLoadError("the hot-update code is not loaded: " + all);
}

// Returns once the coroutine is started, so `complate` is the sign that loading succeeded. The
// controller is checked first because its task host runs the coroutine.
void HotDllMgr::StartDownLoad(std::function<void()> complate) {
    Debug::Log("StartDownLoad");
    Game::LaunchHost* launch = Game::LaunchHost::Current();
    if (!launch) throw std::logic_error("StartDownLoad needs a running launch controller");
    launch->TaskHost().StartCoroutine(DownLoadAssets(std::move(complate)));
}

std::string HotDllMgr::GetWebRequestPath(const std::string& asset) {
    std::string path = plat::engine::Engine::Current().streamingAssetsPath() + "/" + asset;
    if (path.find("://") == std::string::npos) path = "file://" + path;
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".dll") == 0) path += ".bytes";
    return path;
}

// Requests the files one after another, each awaited before the next starts. A failed request is
// recorded and the loop goes on, so LoadAot sees the faults of the whole set.
plat::engine::FrameTask HotDllMgr::DownLoadAssets(std::function<void()> onDownloadComplete) {
    std::vector<std::string> files = {"Android/HotUpdate/Assembly-CSharp.dll"};
    for (const auto& name : AOTMetaAssemblyNames()) files.push_back("Android/AOT/" + name);
    for (const auto& file : files) {
        std::string key;
        // The key is the bare module name, "Android/AOT/System.dll" giving "System.dll", because
        // LoadAot and GetAssetData look modules up by that name.
        if (file.find("AOT") != std::string::npos) {
            key = file;
            key.erase(0, std::string("Android/AOT/").size());
        } else if (file.find("HotUpdate") != std::string::npos) {
            key = file;
            key.erase(0, std::string("Android/HotUpdate/").size());
        }
        Origin o;
        o.list = "package";
        if (!plat::engine::IsSafeRelativePath(file)) {
            o.problem = "is refused: the module name is not a plain relative name";
            s_origins()[key] = o;
            continue;
        }
        std::string url = GetWebRequestPath(file);
        o.file = url;
        Debug::Log("start download asset:" + url);
        auto request = plat::http::WebRequest::Get(url);
        co_await request->SendWebRequest();
        if (request->result() == plat::http::Result::Success) {
            const auto& bytes = request->bytes();
            Debug::Log(plat::engine::FormatText("dll:{0}  size:{1}",
                                                {file, std::to_string(bytes.size())}));
            // Stored before the digest is judged; a mismatch still keeps these bytes from being
            // loaded, since LoadAot goes by the Origin's problem.
            s_assetDatas()[key] = bytes;
            Debug::Log("Key:" + key);
            // The package list names files below the package's bundle root "Android/".
            o.actual = Md5Hex(bytes);
            // "Android/AOT/System.dll" is looked up as "AOT/System.dll.bytes", and if the list
            // lacks that spelling, as "aot/system.dll.bytes".
            std::string listed = file.substr(std::string("Android/").size()) + ".bytes";
            Game::VersionMgr* vm = Game::VersionMgr::instance;
            const Game::VersionMgr::Table* table = vm ? &vm->dicPackagePath : nullptr;
            if (table && !table->Contains(listed)) listed = Lower(listed);
            Judge(o, table, listed);
        } else {
            Debug::Log(request->error());
            o.problem = "is missing: the request for " + url + " failed: " + request->error();
        }
        s_origins()[key] = o;
    }
    // Throws on any fault, so the completion callback runs only after the main module has loaded.
    LoadAot();
    if (onDownloadComplete) onDownloadComplete();
}

}  // namespace Kavri::Hot
