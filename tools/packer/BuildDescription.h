// build.json of a content source folder: the release version, which build it
// is, where the key comes from, and the assets with their dependencies.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace packer {

// Module: a Lua source, packed as the hot-update module image built from it at
// the build's version.
enum class SourceType { Text, Prefab, Model, Atlas, Scene, Module };
const char* ToString(SourceType type);

struct AssetSpec {
    std::string source;  // file below the source folder
    std::string path;    // asset path = bundle name
    SourceType type = SourceType::Text;
    std::vector<std::string> dependencies;  // asset paths, in order
};

struct KeySource {
    std::optional<std::filesystem::path> settings;  // a settings file: "shell"."BundleKey"
    std::optional<std::filesystem::path> file;      // a file holding the key
};

struct BuildDescription {
    std::string version;
    std::string build;  // "Android" or "Level"
    KeySource key;
    std::vector<AssetSpec> assets;
};

inline constexpr const char* kBuildFileName = "build.json";
// Where a module's image lives among the assets: "appres/hybrid/<Name>.dll.bytes".
inline constexpr const char* kModuleFolder = "appres/hybrid/";

// Reads and checks <sourceDir>/build.json: shape, version, names (each asset
// path a possible bundle name, no two sharing a file), dependencies (present,
// not repeated, no cycle). Throws PackError naming the problem.
BuildDescription ReadBuildDescription(const std::filesystem::path& sourceDir);

}  // namespace packer
