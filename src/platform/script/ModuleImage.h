// Code module images: the byte form in which code modules travel (inside content
// bundles, or written by the shell_modimage tool).
//
// Layout, all integers little-endian:
//   magic "KVMI" (4) | format version u16 (= 1) | kind u8 | flags u8 (= 0)
//   name length u16 | name | version length u16 | version
//   code length u32 | code (Lua source text, never a binary chunk)
//   metadata length u32 | metadata (Lua source text of a data-only chunk that
//                                   returns a table; libraries only, may be empty)
//   checksum u64: FNV-1a 64 of every byte before it
//
// A library image carries the full module: its code and its metadata (the
// documentation / reflection table that the app's compiled-in copy leaves out).
// A hot-update image carries the game's code, which registers component types.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::script {

enum class ModuleKind : uint8_t { Library = 0, HotUpdate = 1 };
std::string_view ToString(ModuleKind kind);  // "library", "hot-update"

// Why an image could not be read.
enum class ImageProblem {
    None,
    Malformed,    // not an image, truncated, corrupted, invalid field
    Unsupported,  // a well-formed header asking for a format this code does not implement
};

struct DecodedImage;

struct ModuleImage {
    static constexpr uint16_t kFormatVersion = 1;
    static constexpr std::string_view kMagic = "KVMI";

    std::string name;  // module file name, e.g. "Assembly-CSharp.dll"
    ModuleKind kind = ModuleKind::HotUpdate;
    std::string version;  // informational, e.g. "1.0.2"
    std::string code;
    std::string metadata;

    // Throws std::invalid_argument when a field cannot be encoded (bad name,
    // binary chunk as code, oversize field).
    std::vector<uint8_t> Encode() const;
    static DecodedImage Decode(const std::vector<uint8_t>& bytes);

    // Module names are plain file names: 1..128 of [A-Za-z0-9._-], not starting with '.'.
    static bool IsValidName(std::string_view name);

    bool operator==(const ModuleImage&) const = default;
};

struct DecodedImage {
    ImageProblem problem = ImageProblem::None;
    std::string error;  // empty when problem == None
    std::optional<ModuleImage> image;
};

// FNV-1a, 64 bit (image checksums and code fingerprints).
uint64_t Fnv1a64(const void* data, size_t size, uint64_t seed = 0xcbf29ce484222325ULL);

}  // namespace plat::script
