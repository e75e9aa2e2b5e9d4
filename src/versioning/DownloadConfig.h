// Where downloaded files go: the persistent directory.
#pragma once
#include <string>

namespace Game {

struct DownloadConfig {
    DownloadConfig() = delete;
    // The engine's persistent data path (no trailing "/"), taken at first use and never
    // changed by the shell. Files live at StoredPath(relative path).
    static std::string& downLoadPath();
    // Where the file of a list path (relative, "/" between folders) is stored.
    static std::string StoredPath(const std::string& relative);
    // Tests only: the next downLoadPath() takes the current engine's path again.
    static void ResetForTests();
};

}  // namespace Game
