// Content bundles: encrypted files of named assets (see BundleFormat.h).
//
// Opening is synchronous and all-or-nothing: the whole file is read,
// authenticated and decoded before the bundle is handed out, so a wrong key,
// a truncated file or a single damaged byte gives nullptr and one error log
// line, never a partial bundle. A bundle that holds scenes makes them loadable
// by name in the current engine as it opens, until it is unloaded.
//
// Ownership: the bundle holds its assets until Unload; a caller that took an
// asset (LoadAsset) keeps it through its shared pointer after the unload.
// Hold a bundle through a shared pointer and ask IsLoaded() before use: a
// bundle unloaded by anyone stays a valid object that serves no assets.
//
// Threads: main thread (decryption of a large bundle fans out to worker
// threads inside LoadFromFile and is finished before it returns).
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/Asset.h"

namespace plat::engine {

class AssetBundle : public std::enable_shared_from_this<AssetBundle> {
    struct Token {};

public:
    // The engine-wide decrypt key for bundles opened from now on (16 characters).
    // A key of another length is refused with an error log and clears the key,
    // so later opens fail rather than read with a stale one.
    static void SetDecryptKey(std::string key);
    static bool HasDecryptKey();

    // Opens a bundle from a plain path ("/data/.../name", "file://...") or from
    // the app package ("jar:file://<package file>!/assets/Android/<name>").
    // nullptr (and one error log naming the path and the reason) on failure.
    // With `expectedName`, a file that records another bundle name (letter
    // case aside) is refused the same way, before any of its scenes is made
    // known: a file swapped for another one's never stands in for it.
    static std::shared_ptr<AssetBundle> LoadFromFile(const std::string& path,
                                                     std::string_view expectedName = {});

    // Why the last LoadFromFile on this thread failed, for callers that tell a
    // wrong key from a missing or damaged file; cleared by a successful open.
    struct OpenFailure {
        bool keyRefused = false;  // no key, or the bytes do not authenticate with it
        bool unreadable = false;  // the file or package entry could not be read
        std::string reason;
    };
    static const std::optional<OpenFailure>& LastOpenFailure();

    // Bundle name recorded in the file, and the path it was opened from.
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    bool IsLoaded() const { return loaded_; }
    std::weak_ptr<AssetBundle> Weak() { return weak_from_this(); }

    std::vector<std::string> GetAllAssetNames() const;
    bool Contains(std::string_view assetName) const;
    // The asset of that name (ASCII letter case ignored), the same object on
    // every call; nullptr when absent or after Unload.
    std::shared_ptr<Asset> LoadAsset(std::string_view assetName) const;
    template <typename T>
    std::shared_ptr<T> LoadAsset(std::string_view assetName) const {
        return std::dynamic_pointer_cast<T>(LoadAsset(assetName));
    }

    // Drops the bundle's hold on its assets. Assets already taken stay valid;
    // with `unloadAllLoadedObjects` they are also marked destroyed(). Its
    // scenes are no longer loadable by name (scene objects already built stay).
    void Unload(bool unloadAllLoadedObjects);

    // Sweeps the engine's table of assets that came from bundles: an asset
    // nobody holds any more has been freed already (assets are shared), so the
    // sweep forgets it. Returns the number of bundle assets still alive.
    static size_t ReleaseUnusedAssets();
    // Bundles opened and not yet unloaded (or destroyed).
    static size_t LoadedBundleCount();

    AssetBundle(Token, std::string name, std::string path,
                std::vector<std::shared_ptr<Asset>> assets);
    ~AssetBundle();
    AssetBundle(const AssetBundle&) = delete;
    AssetBundle& operator=(const AssetBundle&) = delete;

private:
    std::string name_;
    std::string path_;
    std::vector<std::shared_ptr<Asset>> assets_;
    bool loaded_ = true;
    bool hasScenes_ = false;  // registered scenes with the engine of its opening
};

}  // namespace plat::engine
