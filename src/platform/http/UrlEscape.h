// Percent-encoding of URL components.
#pragma once
#include <string>
#include <string_view>

namespace plat::http {

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX (uppercase hex),
// so ordinary values pass unchanged and "&", "=", "+", blanks and UTF-8 are safe.
std::string EscapeDataString(std::string_view value);
// The reverse ("+" stays "+"); a malformed escape is kept as it is.
std::string UnescapeDataString(std::string_view value);

}  // namespace plat::http
