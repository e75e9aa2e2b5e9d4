/*
 * Converts between bytes and Base64 text. Encoding sizes the whole result first and lets OpenSSL
 * fill it chunk by chunk, while decoding is done by hand: it gathers four six-bit values at a time
 * and emits up to three bytes for each group. Both work on local state alone, and the decoder
 * throws at the first violation, so a caller never receives a partial result.
 */
#include "platform/crypto/Base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace plat::crypto {

std::string Base64Encode(const void* data, size_t size) {
    // Each started group of three bytes takes four characters, so 4 bytes give 8. EVP_EncodeBlock
    // also writes a NUL after its output; the last one falls on the string's own terminator.
    std::string out(4 * ((size + 2) / 3), '\0');
    if (size == 0) return out;
    // EVP_EncodeBlock takes an int length; feed large inputs in whole groups of 3.
    constexpr size_t kChunk = size_t{3} << 20;
    auto* in = static_cast<const unsigned char*>(data);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    for (size_t done = 0; done < size;) {
        size_t n = std::min(kChunk, size - done);
        int written = EVP_EncodeBlock(dst, in + done, static_cast<int>(n));
        dst += written;
        done += n;
    }
    return out;
}

std::vector<uint8_t> Base64Decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    int quad[4];
    int filled = 0;
    int padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (padding > 0 && c != '=')
            throw std::invalid_argument("Base64: data after padding at offset " +
                                        std::to_string(i));
        if (c == '=') {
            // Padding may only fill the last one or two places of a group.
            if (filled < 2) throw std::invalid_argument("Base64: misplaced padding");
            ++padding;
            quad[filled++] = 0;
        } else {
            int v = value(c);
            if (v < 0)
                throw std::invalid_argument("Base64: invalid character at offset " +
                                            std::to_string(i));
            quad[filled++] = v;
        }
        // Two padding marks leave one byte: "QQ==" gives 16, 16, 0, 0, so bits is 0x410000 and
        // only 0x41 is kept.
        if (filled == 4) {
            uint32_t bits = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12) |
                            (uint32_t(quad[2]) << 6) | uint32_t(quad[3]);
            out.push_back(static_cast<uint8_t>(bits >> 16));
            if (padding < 2) out.push_back(static_cast<uint8_t>(bits >> 8));
            if (padding < 1) out.push_back(static_cast<uint8_t>(bits));
            filled = 0;
            if (padding > 0) padding = 3;  // nothing but padding/white space may follow
        }
    }
    // A group still open here means characters are missing: "QUI" without its "=" is refused.
    if (filled != 0) throw std::invalid_argument("Base64: length is not a multiple of 4");
    return out;
}

}  // namespace plat::crypto
