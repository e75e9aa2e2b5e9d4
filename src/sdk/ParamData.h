// Argument of "initQelParams": SDK start parameters the hot-update code fills.
#pragma once
#include <optional>
#include <string>

#include "platform/json/Record.h"

namespace SDK {

struct ParamData {
    std::optional<std::string> adjustKey;
    std::optional<std::string> ipBaseUrl;
    std::optional<std::string> appCode;
    std::optional<std::string> category;
    std::optional<std::string> vgKey;
};
SHELL_JSON_RECORD(ParamData, adjustKey, ipBaseUrl, appCode, category, vgKey)

}  // namespace SDK
