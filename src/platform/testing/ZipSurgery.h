// Damages a zip package the way a bad disk, a bad copy or a hostile file
// would: rewrites what the headers declare about an entry, or flips a byte of
// its data. Lets the tests show that package reads trust neither.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace plat::testing {

struct ZipEntryLie {
    std::optional<uint32_t> size{};      // uncompressed size
    std::optional<uint32_t> compSize{};  // compressed (stored) size
    std::optional<uint32_t> crc{};
};

// Rewrites the fields in both the central directory and the local header of
// `entry`. Throws std::runtime_error when the entry is not found.
void PatchZipEntry(const std::string& zipPath, const std::string& entry, const ZipEntryLie& lie);

// XORs `mask` into byte `offset` of the entry's data as it lies in the file.
void FlipZipEntryByte(const std::string& zipPath, const std::string& entry, uint64_t offset,
                      uint8_t mask = 0x01);

}  // namespace plat::testing
