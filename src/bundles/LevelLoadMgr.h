// Scene loading by name, at once or in the background; both replace the
// loaded scenes. Neither opens a bundle: a scene that lives in a bundle is
// made loadable by opening that bundle first (through the bundle loaders).
#pragma once
#include <memory>
#include <string>

#include "platform/engine/Engine.h"

namespace AssetBundleFramework {

class LevelLoadMgr {
public:
    LevelLoadMgr() = default;

    // Throws std::runtime_error for a scene the engine does not know.
    static void LoadLevelSync(const std::string& scene);
    // The handle reports when the load is done (after the next frame).
    static std::shared_ptr<plat::engine::AsyncOperation> LoadLevelAsync(const std::string& scene);
};

}  // namespace AssetBundleFramework
