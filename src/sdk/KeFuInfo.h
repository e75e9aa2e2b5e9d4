// Customer-service identity passed with the help-centre page. "nikeName" is the
// key the Java side reads, spelled as it is.
#pragma once
#include <optional>
#include <string>

#include "platform/json/Record.h"

namespace SDK {

struct KeFuInfo {
    std::optional<std::string> nikeName;
    std::optional<std::string> avatarImg;
    std::optional<std::string> gender;
};
SHELL_JSON_RECORD(KeFuInfo, nikeName, avatarImg, gender)

}  // namespace SDK
