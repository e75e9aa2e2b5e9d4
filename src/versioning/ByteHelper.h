// Bytes to hex or text, and integers into byte arrays (little-endian whatever
// the machine). Stateless. Text is UTF-8 std::string throughout.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace OrvModel {

class ByteHelper {
public:
    using Bytes = std::vector<uint8_t>;

    ByteHelper() = delete;

    // Two uppercase hex digits ("X2").
    static std::string ToHex(uint8_t b);
    // Every byte as "X2", concatenated ("" for no bytes).
    static std::string ToHex(const Bytes& bytes);
    // Every byte in the numeric format `format`, concatenated. Formats: "x"/"X"
    // hex lower/upper and "d"/"D" decimal, each with an optional minimum width
    // ("x2", "X2", "D3"); anything else throws std::invalid_argument.
    static std::string ToHex(const Bytes& bytes, std::string_view format);
    // Bytes offset .. offset + count - 1 as "X2"; count <= 0 gives "". An index
    // outside the array throws std::out_of_range (no partial text).
    static std::string ToHex(const Bytes& bytes, int32_t offset, int32_t count);

    // Decoding as UTF-8 (the platform's default text encoding on the phones).
    // An invalid sequence becomes U+FFFD. The ranged forms throw
    // std::out_of_range when index or count is negative or the range runs past the end.
    static std::string ToStr(const Bytes& bytes);
    static std::string ToStr(const Bytes& bytes, int32_t index, int32_t count);
    static std::string Utf8ToStr(const Bytes& bytes);
    static std::string Utf8ToStr(const Bytes& bytes, int32_t index, int32_t count);

    // Write `num` at `offset`, least significant byte first. When the value
    // does not fit inside the array at `offset`, std::out_of_range is thrown
    // and the array is left unchanged.
    static void WriteTo(Bytes& bytes, int32_t offset, uint32_t num);
    static void WriteTo(Bytes& bytes, int32_t offset, int32_t num);
    static void WriteTo(Bytes& bytes, int32_t offset, uint8_t num);
    static void WriteTo(Bytes& bytes, int32_t offset, int16_t num);
    static void WriteTo(Bytes& bytes, int32_t offset, uint16_t num);
};

}  // namespace OrvModel
