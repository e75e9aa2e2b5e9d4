// The asset facade: one way for the game to reach content.
//  - Synchronous: Load<T>, InstantiateGameObject, InstantiateMesh through the
//    packaged bundle loader (AssetbundleLoader).
//  - Asynchronous: LoadByDown<T>, InstantiateGameObjectDown and the pre-fetch
//    DownLoad through the on-demand bundle loader (AssetbundleLoaderDown).
//    Callbacks run on the main thread, inside the call when every bundle
//    involved is cached, else in a later frame; when the bundle cannot be had
//    they are not called.
//  - LoadText: a plain text file under a bundle root.
// No state of its own; objects it creates belong to the scene, under their parent.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bundles/AssetbundleLoader.h"
#include "bundles/AssetbundleLoaderDown.h"
#include "platform/engine/Asset.h"

namespace plat::engine {
class GameObject;
}

namespace AssetBundleFramework {

class SimpleLoader {
public:
    SimpleLoader() = default;

    // Exactly AssetbundleLoader::LoadRes<T>(path).
    template <typename T>
    static std::shared_ptr<T> Load(const std::string& path) {
        return AssetbundleLoader::LoadRes<T>(path);
    }

    // A copy of the object template `path` + `suffix` under `parent` (the scene
    // root when null), or nullptr.
    static plat::engine::GameObject* InstantiateGameObject(const std::string& path,
                                                           plat::engine::GameObject* parent,
                                                           const std::string& suffix = ".prefab");
    // As InstantiateGameObject, for a model.
    static plat::engine::GameObject* InstantiateMesh(const std::string& path,
                                                     plat::engine::GameObject* parent,
                                                     const std::string& suffix = ".fbx");
    // The whole text (UTF-8, a byte-order mark dropped) of the file `path`
    // under the persistent directory when the version manager lists it, else
    // under the package bundle root; nothing (and "{0} not exist") when there
    // is no such plain file. Nothing, with one error line, when the roots lead
    // outside the persistent and package directories.
    static std::optional<std::string> LoadText(const std::string& path);

    // Fetches the on-demand bundle `path` and its dependencies without opening them.
    static void DownLoad(const std::string& path);

    // `complate` later receives a copy of the on-demand object template
    // `path` + `suffix` placed under `parent`. Not called when the template
    // cannot be had, or when `parent` was destroyed meanwhile.
    static void InstantiateGameObjectDown(const std::string& path, plat::engine::GameObject* parent,
                                          std::function<void(plat::engine::GameObject*)> complate,
                                          const std::string& suffix = ".prefab");

    // Always nullptr at once; `complate` later receives the asset as a T (or
    // nullptr when the bundle lacks it or it is no T).
    template <typename T>
    static std::shared_ptr<T> LoadByDown(const std::string& path,
                                         std::function<void(std::shared_ptr<T>)> complate) {
        LoadByDownAsset(path,
                        [complate = std::move(complate)](std::shared_ptr<plat::engine::Asset> a) {
                            if (complate) complate(std::dynamic_pointer_cast<T>(a));
                        });
        return AssetbundleLoaderDown::LoadRes<T>(path);
    }

private:
    static void LoadByDownAsset(const std::string& path,
                                std::function<void(std::shared_ptr<plat::engine::Asset>)> onAsset);
    static plat::engine::GameObject* Place(const plat::engine::ObjectTemplateAsset& tmpl,
                                           plat::engine::GameObject* parent);
};

}  // namespace AssetBundleFramework
