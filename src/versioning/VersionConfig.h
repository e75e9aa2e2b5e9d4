// Three version texts offered to the hot-update code (the shell itself reads none);
// names for the process VersioningContext's texts.
#pragma once
#include <string>

#include "versioning/VersioningContext.h"

namespace Game {

struct VersionConfig {
    VersionConfig() = delete;
    static inline std::string& app_version = VersioningContext::Process().appVersion;
    static inline std::string& res_version = VersioningContext::Process().resVersion;
    static inline std::string& VersionFileName = VersioningContext::Process().versionFileName;
};

}  // namespace Game
