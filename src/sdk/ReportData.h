// Argument of "reportData": an analytics event with its parameters.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Record.h"
#include "sdk/ReportParamData.h"

namespace SDK {

struct ReportData {
    std::optional<std::string> eventName;
    std::optional<std::vector<ReportParamData>> params1;

    // The text the bridge sends: the record's JSON (keys "eventName", "params1")
    // with every occurrence of "params1" replaced by "params". The replacement
    // runs over the whole text, so a "params1" inside a value changes too; the
    // Java side has always received it that way.
    std::string ToSendJson() const;
};
SHELL_JSON_RECORD(ReportData, eventName, params1)

}  // namespace SDK
