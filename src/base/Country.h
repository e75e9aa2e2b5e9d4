// Client regions. The hot-update code may store any 32-bit value here; readers
// must treat values outside the list (see GameDefine::currency).
#pragma once
#include <cstdint>

namespace Game {

enum class Country : int32_t { CN = 0, EN = 1, BR = 2, ID = 3 };

}  // namespace Game
