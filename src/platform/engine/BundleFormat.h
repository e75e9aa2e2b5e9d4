// The content-bundle file format: writer (the packer) and reader (AssetBundle).
//
// Layout, all integers little-endian:
//
//   header, 32 bytes, in clear and authenticated with every sealed part:
//     0  "KVAB"            magic
//     4  u16 version       kFormatVersion
//     6  u16 flags         0 (reserved)
//     8  u32 chunkSize     bytes of asset data per sealed chunk
//    12  u32 tableLength   length of the sealed table
//    16  u64 dataLength    length of the asset data
//    24  u8[8] noncePrefix
//   sealed table (tableLength bytes) + its 16-byte tag
//   asset data, sealed in chunks of chunkSize bytes (the last may be shorter)
//
// Every sealed part is AES-128-GCM under the 16-byte bundle key, with the
// header as associated data and the nonce noncePrefix || u32be(part index):
// the table is part 0, data chunk i is part i + 1. The table lists the bundle
// name, the assets (kind, name, data length; data lies back to back in table
// order), the chunk count and the tags of all data chunks, so once the table
// opens, every length in it is authentic and each chunk is checked against it.
// Chunks are independent, so a large bundle decrypts on several threads while
// later chunks are still being read.
//
// The nonce prefix is the first 8 bytes of HMAC-SHA256(key, content), so the
// same content under the same key always seals to the same bytes (an unchanged
// asset keeps its file and its MD5 from one release to the next), and a nonce
// repeats only for identical content.
//
// Asset data by kind (strings are u32 length + UTF-8 bytes):
//   Text:           the raw bytes
//   ObjectTemplate: template
//   Model:          string mesh, template
//   SpriteAtlas:    u32 count, count x string sprite
//   Scene:          string sceneName, u32 count, count x template
//   Manifest:       u32 count, count x (string bundle, u32 n, n x string dependency)
//   template:       string name, u8 active, u32 components,
//                   components x (string type, u32 fields, fields x field),
//                   u32 children, children x template
//   field:          string name, u8 tag, value
//                   (0 bool u8, 1 int64, 2 double bits u64, 3 string, 4 object path string)
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/Asset.h"
#include "platform/engine/Files.h"
#include "platform/engine/ObjectTemplate.h"

namespace plat::engine {

enum class BundleErrorKind {
    Io,                  // the file or package entry cannot be read
    NotABundle,          // wrong magic
    UnsupportedVersion,  // a format this reader does not know
    SizeMismatch,        // truncated, or bytes beyond the declared end
    NoKey,               // no usable decrypt key was set
    DecryptFailed,       // wrong key, or a damaged byte anywhere
    Malformed,           // authentic, but content this reader refuses
};
std::string_view ToString(BundleErrorKind kind);

class BundleError : public std::runtime_error {
public:
    BundleError(BundleErrorKind kind, const std::string& what)
        : std::runtime_error(what), kind_(kind) {}
    BundleErrorKind kind() const { return kind_; }

private:
    BundleErrorKind kind_;
};

// Where the reader takes a bundle's bytes from: read front to back once.
class BundleByteSource {
public:
    virtual ~BundleByteSource() = default;
    virtual uint64_t Size() const = 0;
    // Reads exactly n bytes or throws BundleError(Io).
    virtual void Read(uint8_t* dst, size_t n) = 0;
};

class MemoryByteSource : public BundleByteSource {
public:
    explicit MemoryByteSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    void Read(uint8_t* dst, size_t n) override;

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

namespace bundle_format {

inline constexpr char kMagic[4] = {'K', 'V', 'A', 'B'};
inline constexpr uint16_t kFormatVersion = 1;
inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 16;
inline constexpr uint32_t kDefaultChunkSize = 1u << 20;
inline constexpr uint32_t kMinChunkSize = 16;
inline constexpr uint32_t kMaxChunkSize = 1u << 26;
// Object trees deeper than this are refused rather than walked recursively.
inline constexpr size_t kMaxTemplateDepth = 256;

// One asset as stored: its kind, name and encoded data.
struct AssetRecord {
    AssetKind kind = AssetKind::Text;
    std::string name;
    Bytes data;
};

struct OpenedBundle {
    std::string name;
    std::vector<AssetRecord> assets;
};

Bytes EncodeTemplate(const ObjectTemplate& root);
Bytes EncodeModel(const std::string& mesh, const ObjectTemplate& root);
Bytes EncodeSpriteAtlas(const std::vector<std::string>& sprites);
Bytes EncodeScene(const std::string& sceneName, const std::vector<ObjectTemplate>& roots);
Bytes EncodeManifest(const std::vector<ManifestEntry>& entries);

// Builds the asset from its stored data; throws BundleError(Malformed).
ObjectTemplate DecodeTemplate(std::span<const uint8_t> data);
std::shared_ptr<Asset> DecodeAsset(AssetKind kind, std::string name, Bytes data);

// Seals a bundle. Same arguments, same bytes. Throws std::invalid_argument for
// a key that is not 16 bytes or a chunk size out of range.
Bytes SealBundle(std::string_view bundleName, const std::vector<AssetRecord>& assets,
                 std::string_view key, uint32_t chunkSize = kDefaultChunkSize);

// Reads, authenticates and decrypts a whole bundle (asset data still encoded).
// Throws BundleError naming what is wrong; nothing is returned unless every
// byte was authentic.
OpenedBundle OpenSealed(BundleByteSource& source, std::string_view key);

// Seals arbitrary table and data bytes under a valid header; lets tests check
// that the reader refuses authentic but malformed content.
Bytes SealRawForTests(std::span<const uint8_t> table, std::span<const uint8_t> data,
                      std::string_view key, uint32_t chunkSize);

}  // namespace bundle_format
}  // namespace plat::engine
