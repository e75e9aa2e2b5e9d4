// The envelope of an update-server answer.
#pragma once
#include <cstdint>

#include "platform/json/Record.h"

namespace Game {

struct MsgData {
    int32_t code = 0;  // carried, not read
    int32_t ecp = 0;   // 1: the member "data" is enciphered (the native side opens it)
};
SHELL_JSON_RECORD(MsgData, code, ecp)

}  // namespace Game
