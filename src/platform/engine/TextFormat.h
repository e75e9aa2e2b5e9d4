// The two text forms the shell shares: the float's default text form and
// C#-style "{0}" formats.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace plat::engine {

// General format with at most 7 significant digits and no trailing zeros:
// 10, 60, 46.66667, 1E+08 style exponents for very large or small values.
// The decimal separator is "." (the player's locale).
std::string FormatFloat(float value);

// Replaces {0}, {1}, ... by the given texts; "{{" and "}}" are literal braces.
// Throws std::invalid_argument for an index without an argument.
std::string FormatText(std::string_view format, const std::vector<std::string>& args);

}  // namespace plat::engine
