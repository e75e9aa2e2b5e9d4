// One name/value pair of an analytics report.
#pragma once
#include <optional>
#include <string>

#include "platform/json/Record.h"

namespace SDK {

struct ReportParamData {
    std::optional<std::string> paramName;
    std::optional<std::string> paramValue;
};
SHELL_JSON_RECORD(ReportParamData, paramName, paramValue)

}  // namespace SDK
