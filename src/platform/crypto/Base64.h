// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), shared by the
// shell, the packer and the reference server.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::crypto {

std::string Base64Encode(const void* data, size_t size);
inline std::string Base64Encode(std::string_view bytes) {
    return Base64Encode(bytes.data(), bytes.size());
}
inline std::string Base64Encode(const std::vector<uint8_t>& bytes) {
    return Base64Encode(bytes.data(), bytes.size());
}
// Strict decoding: white space (space, tab, CR, LF) is skipped, as Java's
// line-wrapped encoders emit it; anything else outside the alphabet, a length
// that is not a multiple of 4, or misplaced padding throws std::invalid_argument.
std::vector<uint8_t> Base64Decode(std::string_view text);

}  // namespace plat::crypto
