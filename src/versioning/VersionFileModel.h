// A whole three-field version file: path -> (digest, version), in insertion order.
#pragma once
#include <string>

#include "platform/engine/OrderedMap.h"
#include "versioning/VersionFileInfo.h"

namespace Game {

struct VersionFileModel {
    plat::engine::OrderedMap<std::string, VersionFileInfo> files;
    std::string resVersion = "0.0";
};

}  // namespace Game
