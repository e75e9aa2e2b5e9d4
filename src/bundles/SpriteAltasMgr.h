// Answers the engine's late requests for sprite atlases: on its first frame it
// registers OnAtlasRequested with the engine's atlas request hook, which keeps
// it for the life of the process (also after this component is gone; a second
// component registers a second handler). Registered type name "SpriteAltasMgr",
// so scenes and templates can carry it.
#pragma once
#include <string>

#include "platform/engine/Asset.h"
#include "platform/engine/Component.h"

namespace AssetBundleFramework {

class SpriteAltasMgr : public plat::engine::Component {
public:
    static constexpr const char* kTypeName = "SpriteAltasMgr";
    static void RegisterType();

    void Start() override;
    // Loads "AppRes/Atlas/" + tag + ".spriteatlas" through the asset facade and
    // hands it to `action`, also when it is nothing.
    static void OnAtlasRequested(const std::string& tag,
                                 plat::engine::SpriteAtlas::AtlasAction action);
};

}  // namespace AssetBundleFramework
