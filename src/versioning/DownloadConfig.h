// Where downloaded files go: the persistent directory.
#pragma once
#include <string>

namespace Game {

struct DownloadConfig {
    DownloadConfig() = delete;
    // The engine's persistent data path (no trailing "/"), taken at first use and never
    // changed by the shell (the process VersioningContext keeps it; its reset has the
    // next use take the current engine's path again). Files live at
    // StoredPath(relative path).
    static std::string& downLoadPath();
    // Where the file of a list path (relative, "/" between folders) is stored.
    static std::string StoredPath(const std::string& relative);
};

}  // namespace Game
