/*
 * Caches the engine's persistent data path at first use and hands out a reference to the cached
 * string, so an assignment through it is seen by later callers.
 */
#include "versioning/DownloadConfig.h"

#include <optional>

#include "platform/engine/Engine.h"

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
        // "/data//" becomes "/data"; a lone "/" is kept.
        std::string dir = plat::engine::Engine::Current().persistentDataPath();
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        p = std::move(dir);
    }
    return *p;
}

void DownloadConfig::ResetForTests() {
    Stored().reset();
}

}  // namespace Game
