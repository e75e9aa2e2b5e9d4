#include "bundles/SimpleLoader.h"

#include "base/Debug.h"
#include "bundles/BundleLoaderState.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/GameObject.h"
#include "versioning/VersionMgr.h"

namespace AssetBundleFramework {

using Game::Debug;
using plat::engine::GameObject;
using plat::engine::ObjectTemplateAsset;

GameObject* SimpleLoader::Place(const ObjectTemplateAsset& tmpl, GameObject* parent) {
    return plat::engine::Engine::Current().Instantiate(tmpl.root(), parent);
}

GameObject* SimpleLoader::InstantiateGameObject(const std::string& path, GameObject* parent,
                                                const std::string& suffix) {
    auto tmpl = Load<ObjectTemplateAsset>(path + suffix);
    return tmpl ? Place(*tmpl, parent) : nullptr;
}

GameObject* SimpleLoader::InstantiateMesh(const std::string& path, GameObject* parent,
                                          const std::string& suffix) {
    return InstantiateGameObject(path, parent, suffix);
}

std::optional<std::string> SimpleLoader::LoadText(const std::string& path) {
    if (!plat::engine::IsSafeRelativePath(path)) {
        Debug::LogError("Refused text path \"" + path +
                        "\": not a relative path inside the bundle roots");
        return std::nullopt;
    }
    const bool downloaded =
        Game::VersionMgr::instance && Game::VersionMgr::instance->CheckFileIsInVersionFile(path);
    const std::string file = plat::engine::JoinPath(
        downloaded ? AssetbundleLoader::Download_Path() : AssetbundleLoader::ROOT_PATH(), path);
    if (!InsideAppFolders(file, "text file")) return std::nullopt;
    if (!plat::engine::FileExists(file)) {
        Debug::Log(file + " not exist");
        return std::nullopt;
    }
    std::string text = plat::engine::ReadFileText(file);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

void SimpleLoader::DownLoad(const std::string& path) {
    AssetbundleLoaderDown::DownAssetBundleDependcy(path, nullptr);
}

void SimpleLoader::LoadByDownAsset(
    const std::string& path, std::function<void(std::shared_ptr<plat::engine::Asset>)> onAsset) {
    Debug::Log("<color=#26FF1C>LoadRes</color>:" + path);
    AssetbundleLoaderDown::LoadAssetBundleDependcy(
        path,
        [path, onAsset = std::move(onAsset)](std::shared_ptr<plat::engine::AssetBundle> bundle) {
            // A missing bundle ends the request silently, whereas a bundle lacking the asset still
            // calls `onAsset`, with null.
            if (!bundle) return;
            auto asset = bundle->LoadAsset(AssetbundleLoader::GetAssetName(path));
            if (onAsset) onAsset(std::move(asset));
        });
}

void SimpleLoader::InstantiateGameObjectDown(const std::string& path, GameObject* parent,
                                             std::function<void(GameObject*)> complate,
                                             const std::string& suffix) {
    // The parent may be destroyed before a download ends: hold it weakly.
    std::weak_ptr<GameObject> weakParent = parent ? parent->Weak() : std::weak_ptr<GameObject>();
    // An expired weak pointer looks the same as one that was never set. This flag tells a lost
    // parent, where nothing is placed, from a null one, where the copy goes to the scene root.
    const bool hadParent = parent != nullptr;
    LoadByDown<ObjectTemplateAsset>(
        path + suffix, [weakParent, hadParent, complate = std::move(complate),
                        name = path + suffix](std::shared_ptr<ObjectTemplateAsset> tmpl) {
            if (!tmpl) return;
            auto p = weakParent.lock();
            // Both tests are needed: the object may be freed already, or still be held somewhere
            // although marked destroyed.
            if (hadParent && (!p || p->destroyed())) {
                Debug::LogError("InstantiateGameObjectDown: the parent of " + name +
                                " was destroyed before it arrived; nothing is placed");
                return;
            }
            // `p` keeps the parent alive while the copy is placed.
            GameObject* copy = Place(*tmpl, p.get());
            if (complate) complate(copy);
        });
}

}  // namespace AssetBundleFramework
