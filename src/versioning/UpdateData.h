// The update server's answer to the version query.
#pragma once
#include <optional>
#include <string>

#include "platform/json/Record.h"

namespace Game {

struct UpdateData {
    std::optional<std::string> status;  // carried, not read
    std::optional<std::string> url;     // download base of the content server
};
SHELL_JSON_RECORD(UpdateData, status, url)

}  // namespace Game
