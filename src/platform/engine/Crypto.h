// Digest and Base64 primitives for the shell (the shell folders may not reach
// OpenSSL themselves).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat::engine {

using Md5Digest = std::array<uint8_t, 16>;

// Streaming MD5 (RFC 1321). Update any number of times, then Final once;
// Update or Final after Final throws std::logic_error.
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

// A digest as 32 lowercase hexadecimal digits, high digit first (the form the
// version lists carry).
std::string ToLowerHex(const Md5Digest& digest);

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
