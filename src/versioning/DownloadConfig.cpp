#include "versioning/DownloadConfig.h"

#include <optional>

#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"

namespace Game {
namespace {
std::optional<std::string>& Stored() {
    static std::optional<std::string> path;
    return path;
}
}  // namespace

std::string& DownloadConfig::downLoadPath() {
    auto& p = Stored();
    if (!p) {
        std::string dir = plat::engine::Engine::Current().persistentDataPath();
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        p = std::move(dir);
    }
    return *p;
}

std::string DownloadConfig::StoredPath(const std::string& relative) {
    return plat::engine::JoinPath(downLoadPath(), relative);
}

void DownloadConfig::ResetForTests() {
    Stored().reset();
}

}  // namespace Game
