// Three version texts offered to the hot-update code (the shell itself reads none).
#pragma once
#include <string>

namespace Game {

struct VersionConfig {
    VersionConfig() = delete;
    static inline std::string app_version = "1.0.0";
    static inline std::string res_version = "1.0.2";
    static inline std::string VersionFileName = "VersionFile.txt";
};

}  // namespace Game
