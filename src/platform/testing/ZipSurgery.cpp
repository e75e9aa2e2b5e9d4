/*
 * Edits one entry of a zip file in place: the whole file is read into memory, the entry is located
 * through the central directory, bytes are overwritten and the file is written back. The length
 * never changes, so all stored offsets stay valid. Nothing is written when the lookup throws.
 */
#include "platform/testing/ZipSurgery.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace plat::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads `n` bytes, at most 4, as a little-endian number: 50 4b 05 06 gives 0x06054b50. at() throws
// std::out_of_range past the end.
uint32_t Le(const Bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<size_t>(i));
    return v;
}
void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
}

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

struct Located {
    size_t central = 0;  // the central directory record
    size_t local = 0;    // the local file header
};

// Walks the central directory from the end record (no archive comment, no zip64).
Located Locate(const Bytes& b, const std::string& entry) {
    // An end record without a comment takes 22 bytes, so the backward search starts there.
    if (b.size() < 22) throw std::runtime_error("not a zip file");
    size_t eocd = b.size() - 22;
    while (Le(b, eocd, 4) != 0x06054b50) {
        if (eocd == 0) throw std::runtime_error("no end of central directory");
        --eocd;
    }
    size_t count = Le(b, eocd + 10, 2);
    size_t at = Le(b, eocd + 16, 4);
    for (size_t i = 0; i < count; ++i) {
        if (Le(b, at, 4) != 0x02014b50) throw std::runtime_error("bad central directory");
        size_t nameLen = Le(b, at + 28, 2), extraLen = Le(b, at + 30, 2),
               commentLen = Le(b, at + 32, 2);
        std::string name(reinterpret_cast<const char*>(&b.at(at + 46)), nameLen);
        if (name == entry) return {at, Le(b, at + 42, 4)};
        // Records vary in length: 46 fixed bytes, then name, extra field and comment.
        at += 46 + nameLen + extraLen + commentLen;
    }
    throw std::runtime_error("no entry " + entry + " in the zip file");
}

}  // namespace

void PatchZipEntry(const std::string& zipPath, const std::string& entry, const ZipEntryLie& lie) {
    Bytes b = ReadAll(zipPath);
    Located at = Locate(b, entry);
    // An unset field keeps its value in both headers. The offsets differ because the central
    // record has two more bytes ahead of these fields.
    auto put = [&](std::optional<uint32_t> v, size_t centralAt, size_t localAt) {
        if (!v) return;
        PutLe32(b, at.central + centralAt, *v);
        PutLe32(b, at.local + localAt, *v);
    };
    put(lie.crc, 16, 14);
    put(lie.compSize, 20, 18);
    put(lie.size, 24, 22);
    WriteAll(zipPath, b);
}

void FlipZipEntryByte(const std::string& zipPath, const std::string& entry, uint64_t offset,
                      uint8_t mask) {
    Bytes b = ReadAll(zipPath);
    Located at = Locate(b, entry);
    // Uses the local header's own name and extra lengths, as its extra field may differ from the
    // central one. A 5-byte name without extra puts the data at local + 35.
    size_t data = at.local + 30 + Le(b, at.local + 26, 2) + Le(b, at.local + 28, 2);
    // Applying the same mask again restores the byte.
    b.at(data + static_cast<size_t>(offset)) ^= mask;
    WriteAll(zipPath, b);
}

}  // namespace plat::testing
