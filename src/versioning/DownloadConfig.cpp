/*
 * Keeps the download root in the process context and joins relative paths onto it.
 */
#include "versioning/DownloadConfig.h"

#include <optional>

#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "versioning/VersioningContext.h"

namespace Game {
namespace {
std::optional<std::string>& Stored() {
    return VersioningContext::Process().downloadPath;
}
}  // namespace

std::string& DownloadConfig::downLoadPath() {
    auto& p = Stored();
    if (!p) {
        // The size check keeps a bare root: "/data//" becomes "/data", but "/" stays "/" instead
        // of becoming empty.
        std::string dir = plat::engine::Engine::Current().persistentDataPath();
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        p = std::move(dir);
    }
    return *p;
}

std::string DownloadConfig::StoredPath(const std::string& relative) {
    return plat::engine::JoinPath(downLoadPath(), relative);
}

}  // namespace Game
