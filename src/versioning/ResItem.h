// One content file as a version list names it.
#pragma once
#include <optional>
#include <string>

#include "platform/json/Record.h"

namespace Game {

struct ResItem {
    // Download address: GameDefine::ResURL followed directly by res_path.
    std::optional<std::string> res_url;
    // Path relative to the content root, "/" between folders; the key of every table.
    std::optional<std::string> res_path;
    // Expected MD5 of the file's bytes: 32 hex digits, lowercased when the list is read.
    std::optional<std::string> res_md5;
};
SHELL_JSON_RECORD(ResItem, res_url, res_path, res_md5)

}  // namespace Game
