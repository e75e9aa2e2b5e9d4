#include "versioning/VersioningContext.h"

#include "versioning/LaunchHost.h"

namespace Game {

VersioningContext& VersioningContext::Process() {
    static VersioningContext context;
    return context;
}

LaunchHost* LaunchHost::Current() {
    auto lookup = VersioningContext::Process().launchHost;
    return lookup ? lookup() : nullptr;
}

}  // namespace Game
