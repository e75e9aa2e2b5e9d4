// The few digests and ciphers the update route needs, over OpenSSL's EVP interface
// (the digests shared with the rest of the system come from platform/crypto).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Digests.h"
#include "platform/crypto/Ed25519Signer.h"

namespace refserver {

std::string Base64Encode(const uint8_t* data, size_t size);
inline std::string Base64Encode(std::string_view text) {
    return Base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
// Throws std::runtime_error on text that is not standard Base64.
std::vector<uint8_t> Base64Decode(std::string_view text);

// Standard Base64 of the MD5 digest of the bytes of `text` (24 characters).
std::string Md5Base64(std::string_view text);

// The digests and the answer signer are the platform's, shared with the packer and the
// shell: HMAC-SHA256 and SHA-256 as lowercase hex, and an Ed25519 private key from its
// PEM text that signs with raw 64-byte signatures (KeyError, a std::runtime_error,
// when the text holds no such key).
using plat::crypto::Ed25519Signer;
using plat::crypto::HmacSha256Hex;
using plat::crypto::Sha256Hex;

// AES-128-GCM under a 16-byte key: Base64 of IV(12) | ciphertext | tag(16). The IV is random.
std::string AesGcmSealBase64(std::string_view key, std::string_view plaintext);
// The reverse; throws std::runtime_error when the text is malformed or the tag does not match.
std::string AesGcmOpenBase64(std::string_view key, std::string_view sealed);

// Constant-time comparison of two texts.
bool SafeEquals(std::string_view a, std::string_view b);

}  // namespace refserver
