/*
 * Wraps OpenSSL's digests: MD5 runs as a stream over a context held in Impl, while SHA-256 and
 * HMAC-SHA256 take a single call each. Md5Of drives the stream from start to end, and the two
 * SHA-256 functions pass their raw result through LowerHex. A failure reported by OpenSSL becomes
 * std::runtime_error, while calling Md5 out of order gives std::logic_error.
 */
#include "platform/crypto/Digests.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace plat::crypto {

struct Md5::Impl {
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5: cannot initialise the digest");
}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::Update(const void* data, size_t size) {
    // A moved-from object has no impl_ and is refused the same way. The test precedes the size
    // check, so even an empty Update after Final throws.
    if (!impl_ || impl_->finished) throw std::logic_error("MD5: Update after Final");
    if (size == 0) return;
    if (EVP_DigestUpdate(impl_->ctx, data, size) != 1)
        throw std::runtime_error("MD5: digest update failed");
}

Md5Digest Md5::Final() {
    if (!impl_ || impl_->finished) throw std::logic_error("MD5: Final called twice");
    // Set before finishing, so a failed Final cannot be repeated on a spent context.
    impl_->finished = true;
    Md5Digest digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len) != 1 || len != digest.size())
        throw std::runtime_error("MD5: digest final failed");
    return digest;
}

Md5Digest Md5Of(const void* data, size_t size) {
    Md5 md5;
    md5.Update(data, size);
    return md5.Final();
}

std::string LowerHex(const void* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string hex;
    hex.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // 0xAF gives index 10, then 15: "af".
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return LowerHex(digest, n);
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &n))
        throw std::runtime_error("HMAC-SHA256 failed");
    return LowerHex(mac, n);
}

}  // namespace plat::crypto
