// Internal to the script runtime: the Lua code that builds the sandbox.
#pragma once
#include <string_view>

namespace plat::script::detail {
extern const std::string_view kPrelude;
}
