// The few digests and ciphers the update route needs, over OpenSSL's EVP interface
// (the digests shared with the rest of the system come from platform/crypto).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Digests.h"
#include "platform/crypto/Ed25519Signer.h"

namespace refserver {

// Standard Base64 of the MD5 digest of the bytes of `text` (24 characters).
std::string Md5Base64(std::string_view text);

// Base64, the digests and the answer signer are the platform's, shared with the packer
// and the shell: HMAC-SHA256 and SHA-256 as lowercase hex, and an Ed25519 private key
// from its PEM text that signs with raw 64-byte signatures (KeyError, a
// std::runtime_error, when the text holds no such key).
using plat::crypto::Base64Encode;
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
