// Digest and Base64 primitives for the shell (the shell folders may not reach
// OpenSSL themselves); the digests themselves live in platform/crypto.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Digests.h"

namespace plat::engine {

using plat::crypto::Md5;
using plat::crypto::Md5Digest;
using plat::crypto::Md5Of;

// A digest as 32 lowercase hexadecimal digits, high digit first (the form the
// version lists carry).
inline std::string ToLowerHex(const Md5Digest& digest) {
    return plat::crypto::LowerHex(digest);
}

// MD5 of a whole file, read in 1 MiB blocks. Throws std::runtime_error naming
// the path when the file cannot be opened or a read fails; the file is closed
// in every case.
Md5Digest Md5File(const std::string& path);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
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

}  // namespace plat::engine
