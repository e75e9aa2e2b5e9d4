// Digest and Base64 primitives for the shell (the shell folders may not reach
// OpenSSL themselves): the whole-file MD5 here, the rest from platform/crypto, which
// the packer and the reference server share.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Base64.h"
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

// Standard Base64, strict on decoding (platform/crypto/Base64.h).
using plat::crypto::Base64Decode;
using plat::crypto::Base64Encode;

}  // namespace plat::engine
