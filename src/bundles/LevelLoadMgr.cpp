/*
 * Hands scene loads by name straight to the current engine, adding no checks, state or error
 * handling of its own.
 */
#include "bundles/LevelLoadMgr.h"

namespace AssetBundleFramework {

void LevelLoadMgr::LoadLevelSync(const std::string& scene) {
    plat::engine::Engine::Current().LoadScene(scene);
}

std::shared_ptr<plat::engine::AsyncOperation> LevelLoadMgr::LoadLevelAsync(
    const std::string& scene) {
    return plat::engine::Engine::Current().LoadSceneAsync(scene);
}

}  // namespace AssetBundleFramework
