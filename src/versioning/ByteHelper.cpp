/*
 * Turns bytes into hex, decimal or UTF-8 text and writes integers into byte arrays. The hex forms
 * share one digit routine, the decoders share one UTF-8 routine, and the integer overloads forward
 * to a single little-endian template. Ranges are checked before any output is produced, and a
 * failed check ends in the same std::out_of_range helper. No state is kept between calls.
 */
#include "versioning/ByteHelper.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "platform/engine/Utf8.h"

namespace OrvModel {

namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

// The high four bits come first: 0xAF gives digits[10], then digits[15], so "AF" or "af" depending
// on the table passed.
void AppendX2(std::string& out, uint8_t b, const char* digits) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
}

// The index is 64 bits wide so that callers can pass the sum of two int32_t values without
// overflow.
[[noreturn]] void OutOfRange(const char* op, int64_t index, size_t size) {
    throw std::out_of_range(std::string("ByteHelper::") + op + ": index " + std::to_string(index) +
                            " outside an array of " + std::to_string(size) + " bytes");
}

// The view carries an explicit length, so a zero byte inside the data does not end the text.
std::string DecodeUtf8(const uint8_t* data, size_t size) {
    return plat::engine::ReplaceInvalidUtf8(
        std::string_view(reinterpret_cast<const char*>(data), size));
}

std::string DecodeRange(const char* op, const ByteHelper::Bytes& bytes, int32_t index,
                        int32_t count) {
    if (index < 0) OutOfRange(op, index, bytes.size());
    // An empty range at the very end is allowed: index 10, count 0 over 10 bytes gives "". Index
    // 8, count 3 ends at 11 and throws, naming 11.
    if (count < 0 || static_cast<size_t>(index) + static_cast<size_t>(count) > bytes.size())
        OutOfRange(op, int64_t{index} + count, bytes.size());
    return DecodeUtf8(bytes.data() + index, static_cast<size_t>(count));
}

// The width comes from the type of `value`: a uint32_t 0x11223344 at offset 2 puts 44 33 22 11
// into bytes 2 to 5. Signed callers cast to the unsigned type of the same size first.
template <typename U>
void WriteLittleEndian(ByteHelper::Bytes& bytes, int32_t offset, U value) {
    constexpr int64_t width = sizeof(U);
    // Checked before the first byte, so a value that does not fit changes nothing.
    if (offset < 0) OutOfRange("WriteTo", offset, bytes.size());
    // The sum is made in 64 bits, so a large offset cannot wrap past the check. Four bytes at
    // offset 5 of an 8-byte array need 9 and throw, naming index 8, the last one needed.
    if (static_cast<uint64_t>(offset) + width > bytes.size())
        OutOfRange("WriteTo", int64_t{offset} + width - 1, bytes.size());
    for (int64_t i = 0; i < width; ++i)
        bytes[static_cast<size_t>(offset + i)] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::string ByteHelper::ToHex(uint8_t b) {
    std::string out;
    AppendX2(out, b, kUpper);
    return out;
}

std::string ByteHelper::ToHex(const Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) AppendX2(out, b, kUpper);
    return out;
}

std::string ByteHelper::ToHex(const Bytes& bytes, std::string_view format) {
    // A shortcut for the two usual formats; the general loop below would give the same text.
    if (format == "x2" || format == "X2") {
        const char* digits = format[0] == 'x' ? kLower : kUpper;
        std::string out;
        out.reserve(bytes.size() * 2);
        for (uint8_t b : bytes) AppendX2(out, b, digits);
        return out;
    }
    // Emptiness is tested first because format[0] must not be read from an empty view.
    if (format.empty() ||
        (format[0] != 'x' && format[0] != 'X' && format[0] != 'd' && format[0] != 'D'))
        throw std::invalid_argument("ByteHelper::ToHex: unsupported format \"" +
                                    std::string(format) + "\"");
    // Zero means no padding, as for a bare "x" or "d". The whole rest of the format must be a
    // number from 0 to 99: "D3" gives 3, while "x2z" leaves a character unread and throws.
    int width = 0;
    if (format.size() > 1) {
        auto digits = format.substr(1);
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), width);
        if (res.ec != std::errc() || res.ptr != digits.data() + digits.size() || width < 0 ||
            width > 99)
            throw std::invalid_argument("ByteHelper::ToHex: unsupported format \"" +
                                        std::string(format) + "\"");
    }
    const bool hex = format[0] == 'x' || format[0] == 'X';
    const char* digitSet = format[0] == 'x' ? kLower : kUpper;
    std::string out;
    for (uint8_t b : bytes) {
        // A byte has at most three decimal digits ("255"), and no terminator is stored.
        char buf[4];
        int n = 0;
        if (hex) {
            // The high digit is left out when it is zero, so 0x0A is "A" until the width pads it:
            // "X4" makes it "000A".
            if (b >= 16) buf[n++] = digitSet[b >> 4];
            buf[n++] = digitSet[b & 0xF];
        } else {
            n = static_cast<int>(std::to_chars(buf, buf + sizeof buf, b).ptr - buf);
        }
        // The width is a minimum and never cuts: with "d2" the byte 7 becomes "07" and 255 stays
        // "255".
        if (width > n) out.append(static_cast<size_t>(width - n), '0');
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string ByteHelper::ToHex(const Bytes& bytes, int32_t offset, int32_t count) {
    // Tested before the offset, so an empty request gives "" even with an offset outside the
    // array.
    if (count <= 0) return "";
    // Every index is checked before any text is made, so a fault returns no partial text.
    if (offset < 0) OutOfRange("ToHex", offset, bytes.size());
    // The message names the first index that is outside: for 4 bytes, offset 2 with count 5
    // reports 4, and offset 9 reports 9.
    if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > bytes.size())
        OutOfRange("ToHex", std::max<int64_t>(offset, static_cast<int64_t>(bytes.size())),
                   bytes.size());
    std::string out;
    out.reserve(static_cast<size_t>(count) * 2);
    for (int32_t i = 0; i < count; ++i)
        AppendX2(out, bytes[static_cast<size_t>(offset + i)], kUpper);
    return out;
}

std::string ByteHelper::ToStr(const Bytes& bytes) {
    return DecodeUtf8(bytes.data(), bytes.size());
}
std::string ByteHelper::ToStr(const Bytes& bytes, int32_t index, int32_t count) {
    return DecodeRange("ToStr", bytes, index, count);
}
std::string ByteHelper::Utf8ToStr(const Bytes& bytes) {
    return DecodeUtf8(bytes.data(), bytes.size());
}
std::string ByteHelper::Utf8ToStr(const Bytes& bytes, int32_t index, int32_t count) {
    return DecodeRange("Utf8ToStr", bytes, index, count);
}

void ByteHelper::WriteTo(Bytes& bytes, int32_t offset, uint32_t num) {
    WriteLittleEndian(bytes, offset, num);
}
// The cast keeps the two's complement bits: -2 is written as FE FF FF FF.
void ByteHelper::WriteTo(Bytes& bytes, int32_t offset, int32_t num) {
    WriteLittleEndian(bytes, offset, static_cast<uint32_t>(num));
}
// The argument's type picks the overload and so the number of bytes written: a plain int such as 7
// writes four, and only a uint8_t writes one.
void ByteHelper::WriteTo(Bytes& bytes, int32_t offset, uint8_t num) {
    WriteLittleEndian(bytes, offset, num);
}
void ByteHelper::WriteTo(Bytes& bytes, int32_t offset, int16_t num) {
    WriteLittleEndian(bytes, offset, static_cast<uint16_t>(num));
}
void ByteHelper::WriteTo(Bytes& bytes, int32_t offset, uint16_t num) {
    WriteLittleEndian(bytes, offset, num);
}

}  // namespace OrvModel
