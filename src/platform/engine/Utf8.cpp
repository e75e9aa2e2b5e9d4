/*
 * Decodes and checks UTF-8 one sequence at a time. ReplaceInvalidUtf8 walks a text with
 * Utf8SequenceLength, copying valid sequences whole.
 */
#include "platform/engine/Utf8.h"

#include <cstdint>

namespace plat::engine {

// Needs i < text.size(): the lead byte is read before the bounds check.
size_t Utf8SequenceLength(std::string_view text, size_t i, char32_t* codePoint) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    size_t len;
    char32_t cp;
    if (c < 0x80) {
        len = 1;
        cp = c;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Indexed by length, the smallest code point that needs it: C0 80 decodes to 0, below 0x80,
    // and is refused.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (codePoint) *codePoint = cp;
    return len;
}

std::string ReplaceInvalidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        if (size_t len = Utf8SequenceLength(bytes, i); len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Advancing one byte only means a cut-off E2 82 becomes two U+FFFD.
            ++i;
        }
    }
    return out;
}

}  // namespace plat::engine
