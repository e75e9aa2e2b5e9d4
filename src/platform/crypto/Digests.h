// The digests every part of the system computes (the shell, the packer and the
// reference server alike), over OpenSSL's EVP interface: MD5 (RFC 1321), SHA-256 and
// HMAC-SHA256, and the lowercase hex form the version lists and statements carry.
// Stateless and safe from any thread. This target links nothing of ours, so the
// reference server can take it built against its own standard library.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat::crypto {

using Md5Digest = std::array<uint8_t, 16>;

// Streaming MD5. Update any number of times, then Final once; Update or Final after
// Final throws std::logic_error.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(Md5&&) noexcept;
    Md5& operator=(Md5&&) noexcept;
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void Update(const void* data, size_t size);
    void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
    Md5Digest Final();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Md5Digest Md5Of(const void* data, size_t size);
inline Md5Digest Md5Of(std::string_view bytes) {
    return Md5Of(bytes.data(), bytes.size());
}

// Bytes as lowercase hex: two digits a byte, high digit first, in byte order.
std::string LowerHex(const void* data, size_t size);
inline std::string LowerHex(const Md5Digest& digest) {
    return LowerHex(digest.data(), digest.size());
}

// MD5 of the bytes as 32 lowercase hex digits (the form a version list names a file by).
inline std::string Md5Hex(const void* data, size_t size) {
    return LowerHex(Md5Of(data, size));
}
inline std::string Md5Hex(std::string_view bytes) {
    return Md5Hex(bytes.data(), bytes.size());
}

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view bytes);

// HMAC-SHA256 of `message` under `key` as 64 lowercase hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace plat::crypto
