/*
 * Supplies sprite atlases on the engine's request: Start installs a static handler, which then
 * loads the atlas named by the tag.
 */
#include "bundles/SpriteAltasMgr.h"

#include "bundles/SimpleLoader.h"
#include "platform/engine/ComponentRegistry.h"

namespace AssetBundleFramework {

void SpriteAltasMgr::RegisterType() {
    plat::engine::ComponentRegistry::Register<SpriteAltasMgr>(kTypeName);
}

void SpriteAltasMgr::Start() {
    // The handler does not refer to this component: the hook outlives it.
    plat::engine::SpriteAtlas::AddAtlasRequestedHandler(&SpriteAltasMgr::OnAtlasRequested);
}

// Loads synchronously, so `action` runs before this returns; tag "Icons" leads to
// "AppRes/Atlas/Icons.spriteatlas".
void SpriteAltasMgr::OnAtlasRequested(const std::string& tag,
                                      plat::engine::SpriteAtlas::AtlasAction action) {
    auto atlas =
        SimpleLoader::Load<plat::engine::SpriteAtlas>("AppRes/Atlas/" + tag + ".spriteatlas");
    if (action) action(std::move(atlas));
}

}  // namespace AssetBundleFramework
