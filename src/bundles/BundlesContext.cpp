#include "bundles/BundlesContext.h"

#include "bundles/BundleLoaderState.h"
#include "platform/engine/Asset.h"

namespace AssetBundleFramework {

BundlesContext::BundlesContext() = default;
BundlesContext::~BundlesContext() = default;

BundlesContext& BundlesContext::Process() {
    static BundlesContext context;
    return context;
}

void BundlesContext::Reset() {
    ResetPackagedLoader();
    ResetOnDemandLoader();
    plat::engine::SpriteAtlas::ClearAtlasRequestedHandlersForTests();
}

void BundlesContext::ResetPackagedLoader() {
    packaged.reset();
}

void BundlesContext::ResetOnDemandLoader() {
    onDemand.reset();
}

}  // namespace AssetBundleFramework
