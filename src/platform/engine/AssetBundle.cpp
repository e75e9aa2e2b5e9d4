/*
 * Turns an encrypted bundle file into a live object that holds its decoded assets. LoadFromFile
 * copies the key, has the file opened and decoded, then enters the assets in a process-wide table
 * and registers the scenes with the current engine; a failure while reading or decoding leaves
 * only a log line and a reason kept per thread. The mutex guards the key and the table, while the
 * count of loaded bundles is atomic. SetDecryptKey has to come before the first open, and a bundle
 * cannot be loaded again after Unload.
 */
#include "platform/engine/AssetBundle.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/engine/BundleFormat.h"
#include "platform/engine/BundleSource.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"

namespace plat::engine {
namespace {

// State of the whole process. The asset pointers are weak, so the table never keeps an asset
// alive.
struct Shared {
    std::mutex mutex;
    std::string key;
    std::vector<std::weak_ptr<Asset>> assets;  // every asset a bundle produced
    size_t sweepAt = 1024;                     // the table is swept when it grows past this
    std::atomic<size_t> loadedBundles{0};
};

// Caller holds the mutex.
void Sweep(Shared& s) {
    std::erase_if(s.assets, [](const std::weak_ptr<Asset>& w) { return w.expired(); });
    // Twice the live count keeps sweeps rare as the table grows: 3000 live assets give a limit of
    // 6000, and 100 give the floor of 1024.
    s.sweepAt = std::max<size_t>(1024, 2 * s.assets.size());
}

Shared& State() {
    static auto* state = new Shared();
    return *state;
}

}  // namespace

void AssetBundle::SetDecryptKey(std::string key) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    if (key.size() != bundle_format::kKeySize) {
        s.key.clear();
        Log::Error("AssetBundle: decrypt key refused: it must be " +
                   std::to_string(bundle_format::kKeySize) + " characters, not " +
                   std::to_string(key.size()));
        return;
    }
    s.key = std::move(key);
}

bool AssetBundle::HasDecryptKey() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    // SetDecryptKey never stores a key of another length, so a key that is not empty has the right
    // size.
    return !s.key.empty();
}

namespace {
std::optional<AssetBundle::OpenFailure>& LastFailureSlot() {
    // One slot per thread. The next LoadFromFile on the thread overwrites it, so a caller that
    // wants to keep the reason copies it.
    thread_local std::optional<AssetBundle::OpenFailure> failure;
    return failure;
}
}  // namespace

const std::optional<AssetBundle::OpenFailure>& AssetBundle::LastOpenFailure() {
    return LastFailureSlot();
}

std::shared_ptr<AssetBundle> AssetBundle::LoadFromFile(const std::string& path,
                                                     std::string_view expectedName) {
    LastFailureSlot().reset();
    std::string key;
    {
        auto& s = State();
        std::lock_guard lock(s.mutex);
        // A copy, so the lock is not held during reading and decryption, and a key set meanwhile
        // affects only later opens.
        key = s.key;
    }
    std::vector<std::shared_ptr<Asset>> assets;
    std::string name;
    try {
        auto source = OpenBundleByteSource(path);
        auto opened = bundle_format::OpenSealed(*source, key);
        source.reset();  // releases a package for other readers
        name = std::move(opened.name);
        if (!expectedName.empty() && BundleFileName(name) != BundleFileName(expectedName)) {
            std::string why = "it records the bundle name \"" + name + "\", not \"" +
                              std::string(expectedName) + "\"";
            Log::Error("AssetBundle: cannot open " + path + ": " + why);
            LastFailureSlot() = OpenFailure{false, false, why};
            return nullptr;
        }
        assets.reserve(opened.assets.size());
        for (auto& rec : opened.assets)
            assets.push_back(
                bundle_format::DecodeAsset(rec.kind, std::move(rec.name), std::move(rec.data)));
    } catch (const BundleError& e) {
        Log::Error("AssetBundle: cannot open " + path + ": " + e.what());
        // A wrong key and a damaged byte both arrive as DecryptFailed, so keyRefused alone does
        // not tell them apart.
        LastFailureSlot() = OpenFailure{
            e.kind() == BundleErrorKind::DecryptFailed || e.kind() == BundleErrorKind::NoKey,
            e.kind() == BundleErrorKind::Io, e.what()};
        return nullptr;
    } catch (const std::bad_alloc&) {
        Log::Error("AssetBundle: cannot open " + path + ": out of memory");
        LastFailureSlot() = OpenFailure{false, false, "out of memory"};
        return nullptr;
    } catch (const std::exception& e) {
        Log::Error("AssetBundle: cannot open " + path + ": " + e.what());
        // An exception of any other type is reported as unreadable, with its own text as the
        // reason.
        LastFailureSlot() = OpenFailure{false, true, e.what()};
        return nullptr;
    }

    {
        auto& s = State();
        std::lock_guard lock(s.mutex);
        for (auto& a : assets) s.assets.push_back(a);
        // Expired entries are only removed here and in ReleaseUnusedAssets, so this check is what
        // bounds the table during a long run of opens.
        if (s.assets.size() > s.sweepAt) Sweep(s);
    }
    auto bundle = std::make_shared<AssetBundle>(Token{}, std::move(name), path, std::move(assets));
    // With no current engine the bundle still opens, but its scenes are not registered and
    // hasScenes_ stays false. The callback captures the scene's shared pointer, so the roots it
    // walks stay alive as long as the callback does.
    if (Engine* engine = Engine::TryCurrent()) {
        for (auto& a : bundle->assets_)
            if (auto scene = std::dynamic_pointer_cast<const SceneAsset>(a)) {
                // Each root object of the scene becomes a root of the loaded scene.
                engine->RegisterScene(
                    scene->sceneName(),
                    [scene](Engine& e) {
                        for (auto& root : scene->roots()) e.Instantiate(root);
                    },
                    bundle.get());
                bundle->hasScenes_ = true;
            }
    }
    return bundle;
}

AssetBundle::AssetBundle(Token, std::string name, std::string path,
                         std::vector<std::shared_ptr<Asset>> assets)
    : name_(std::move(name)), path_(std::move(path)), assets_(std::move(assets)) {
    State().loadedBundles.fetch_add(1);
}

AssetBundle::~AssetBundle() {
    // Unload has already lowered the count for a bundle that is no longer loaded.
    if (loaded_) State().loadedBundles.fetch_sub(1);
}

std::vector<std::string> AssetBundle::GetAllAssetNames() const {
    std::vector<std::string> out;
    for (auto& a : assets_) out.push_back(a->name());
    return out;
}

bool AssetBundle::Contains(std::string_view assetName) const {
    return LoadAsset(assetName) != nullptr;
}

std::shared_ptr<Asset> AssetBundle::LoadAsset(std::string_view assetName) const {
    if (!loaded_) return nullptr;
    for (auto& a : assets_)
        if (a->name() == assetName) return a;
    // The exact pass spares the folding when the case matches. Here "HERO" finds "Hero";
    // OpenSealed refuses names that differ only in case, so one asset at most can match.
    const std::string folded = BundleFileName(assetName);
    for (auto& a : assets_)
        if (BundleFileName(a->name()) == folded) return a;
    return nullptr;
}

void AssetBundle::Unload(bool unloadAllLoadedObjects) {
    // A second call returns here, so the count is not lowered twice.
    if (!loaded_) return;
    // Marking must come before clear(), which empties the list it walks.
    if (unloadAllLoadedObjects)
        for (auto& a : assets_) a->MarkDestroyed();
    assets_.clear();
    loaded_ = false;
    State().loadedBundles.fetch_sub(1);
    // The bundle's address is the owner given to RegisterScene, so it selects exactly the scenes
    // this bundle registered.
    if (hasScenes_)
        if (Engine* engine = Engine::TryCurrent()) engine->UnregisterScenes(this);
}

size_t AssetBundle::ReleaseUnusedAssets() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    Sweep(s);
    // After the sweep the remaining entries are the assets still alive at that moment.
    return s.assets.size();
}

size_t AssetBundle::LoadedBundleCount() {
    return State().loadedBundles.load();
}

}  // namespace plat::engine
