/*
 * Percent-encodes text for use in URLs and decodes it again, byte by byte, with no knowledge of
 * characters or of URL structure.
 */
#include "platform/http/UrlEscape.h"

namespace plat::http {
namespace {
bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string EscapeDataString(std::string_view value) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // Unsigned first: a UTF-8 byte above 0x7F can be negative as a char, and its shift would
        // index outside kHex. 0xE9 gives 14 and 9, so "%E9".
        auto c = static_cast<unsigned char>(ch);
        if (Unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string UnescapeDataString(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        // Two characters must follow, so a trailing "%4" is copied as it stands. "%41" gives 4 *
        // 16 + 1 = 65, "A".
        if (value[i] == '%' && i + 2 < value.size()) {
            int hi = HexValue(value[i + 1]), lo = HexValue(value[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(value[i]);
    }
    return out;
}

}  // namespace plat::http
