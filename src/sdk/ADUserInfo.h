// Argument of "setUserInfo": the signed-in user.
#pragma once
#include <optional>
#include <string>

#include "platform/json/Record.h"

namespace SDK {

struct ADUserInfo {
    std::optional<std::string> user_id;
    std::optional<std::string> yid;
    std::optional<std::string> gender;
    std::optional<std::string> create_time;
};
SHELL_JSON_RECORD(ADUserInfo, user_id, yid, gender, create_time)

}  // namespace SDK
