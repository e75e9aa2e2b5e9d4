// The few digests and ciphers the update route needs, over OpenSSL's EVP interface.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace refserver {

std::string Base64Encode(const uint8_t* data, size_t size);
inline std::string Base64Encode(std::string_view text) {
    return Base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
// Throws std::runtime_error on text that is not standard Base64.
std::vector<uint8_t> Base64Decode(std::string_view text);

// Standard Base64 of the MD5 digest of the bytes of `text` (24 characters).
std::string Md5Base64(std::string_view text);

// HMAC-SHA256 of `message` under `key`, as 64 lowercase hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

// SHA-256 of the bytes of `text`, as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view text);

// AES-128-GCM under a 16-byte key: Base64 of IV(12) | ciphertext | tag(16). The IV is random.
std::string AesGcmSealBase64(std::string_view key, std::string_view plaintext);
// The reverse; throws std::runtime_error when the text is malformed or the tag does not match.
std::string AesGcmOpenBase64(std::string_view key, std::string_view sealed);

// An Ed25519 private key from its PEM text (`openssl genpkey -algorithm ed25519`). Signs
// with raw 64-byte signatures; safe to use from several threads. The key never appears in
// an error text.
class Ed25519Signer {
public:
    // Throws std::runtime_error when the text holds no Ed25519 private key.
    explicit Ed25519Signer(std::string_view pem);
    ~Ed25519Signer();
    Ed25519Signer(const Ed25519Signer&) = delete;
    Ed25519Signer& operator=(const Ed25519Signer&) = delete;

    std::string Sign(std::string_view message) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

// Constant-time comparison of two texts.
bool SafeEquals(std::string_view a, std::string_view b);

}  // namespace refserver
