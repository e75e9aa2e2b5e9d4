// An ad's description for the hot-update code. Every value is text, also the
// two that look like booleans, because that is how the Java side carries them.
#pragma once
#include <optional>
#include <string>

#include "platform/json/Record.h"

namespace SDK {

struct AdInfo {
    std::optional<std::string> cpm = "";
    std::optional<std::string> isApp = "true";
    std::optional<std::string> isClose = "";
    std::optional<std::string> source = "test";
    std::optional<std::string> unitId = "";
};
SHELL_JSON_RECORD(AdInfo, cpm, isApp, isClose, source, unitId)

}  // namespace SDK
