#include "versioning/ByteHelper.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace OrvModel {

namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

void AppendX2(std::string& out, uint8_t b, const char* digits) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
}

[[noreturn]] void OutOfRange(const char* op, int64_t index, size_t size) {
    throw std::out_of_range(std::string("ByteHelper::") + op + ": index " + std::to_string(index) +
                            " outside an array of " + std::to_string(size) + " bytes");
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t Utf8SequenceLength(const uint8_t* s, size_t size, size_t i) {
    uint8_t c = s[i];
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > size) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

std::string DecodeUtf8(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < size;) {
        if (size_t len = Utf8SequenceLength(data, size, i); len > 0) {
            out.append(reinterpret_cast<const char*>(data + i), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        }
    }
    return out;
}

std::string DecodeRange(const char* op, const ByteHelper::Bytes& bytes, int32_t index,
                        int32_t count) {
    if (index < 0) OutOfRange(op, index, bytes.size());
    if (count < 0 || static_cast<size_t>(index) + static_cast<size_t>(count) > bytes.size())
        OutOfRange(op, int64_t{index} + count, bytes.size());
    return DecodeUtf8(bytes.data() + index, static_cast<size_t>(count));
}

template <typename U>
void WriteLittleEndian(ByteHelper::Bytes& bytes, int32_t offset, U value) {
    constexpr int64_t width = sizeof(U);
    // Checked before the first byte, so a value that does not fit changes nothing.
    if (offset < 0) OutOfRange("WriteTo", offset, bytes.size());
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
    if (format == "x2" || format == "X2") {
        const char* digits = format[0] == 'x' ? kLower : kUpper;
        std::string out;
        out.reserve(bytes.size() * 2);
        for (uint8_t b : bytes) AppendX2(out, b, digits);
        return out;
    }
    if (format.empty() ||
        (format[0] != 'x' && format[0] != 'X' && format[0] != 'd' && format[0] != 'D'))
        throw std::invalid_argument("ByteHelper::ToHex: unsupported format \"" +
                                    std::string(format) + "\"");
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
        char buf[4];
        int n = 0;
        if (hex) {
            if (b >= 16) buf[n++] = digitSet[b >> 4];
            buf[n++] = digitSet[b & 0xF];
        } else {
            n = static_cast<int>(std::to_chars(buf, buf + sizeof buf, b).ptr - buf);
        }
        if (width > n) out.append(static_cast<size_t>(width - n), '0');
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string ByteHelper::ToHex(const Bytes& bytes, int32_t offset, int32_t count) {
    if (count <= 0) return "";
    // Every index is checked before any text is made, so a fault returns no partial text.
    if (offset < 0) OutOfRange("ToHex", offset, bytes.size());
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
void ByteHelper::WriteTo(Bytes& bytes, int32_t offset, int32_t num) {
    WriteLittleEndian(bytes, offset, static_cast<uint32_t>(num));
}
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
