// The content packer as a library: turns a content source folder into a
// release (bundles, the manifest bundle, the version list and, for the
// packaged build, the app package). The `shell_packer` CLI and the test suites
// call Pack(); README.md in this folder describes the source folder.
//
// Same source folder and key -> byte-identical release. Files whose bytes do
// not change are left untouched.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace packer {

// Every failure of the packer: a readable message naming the file, asset or
// dependency at fault. Nothing of the release is written when the build
// description or a source is at fault.
class PackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PackOptions {
    std::filesystem::path sourceDir;  // holds build.json
    std::filesystem::path outDir;     // the release goes to <outDir>/content (+ the package)
    // The bundle key: at most one of these; when none is set, the "key" entry
    // of build.json names where it comes from.
    std::optional<std::string> key;
    std::optional<std::filesystem::path> keyFile;       // the key as the file's text
    std::optional<std::filesystem::path> settingsFile;  // its "shell"."BundleKey"
    // Packaged build only: the app package (default <outDir>/app.apk) and,
    // when set, the same files as a plain folder (what assets/ holds).
    std::optional<std::filesystem::path> packagePath;
    std::optional<std::filesystem::path> assetsDir;
    // Bytes of asset data per sealed chunk; 0 = the format's default.
    uint32_t chunkSize = 0;
};

struct PackedFile {
    std::string name;  // bundle name ("AppRes/Entry/Entry.prefab", "Android")
    std::string path;  // as the version list names it (lower-case file name; the manifest as is)
    std::string md5;   // 32 lower-case hex digits
    uint64_t size = 0;
    bool written = false;  // false: the file already had these bytes
};

struct PackResult {
    std::string build;                 // "Android" (packaged) or "Level" (on demand)
    std::string version;               // the list's version
    std::filesystem::path contentDir;  // <outDir>/content: what the content server serves
    std::filesystem::path listFile;    // <contentDir>/Version.txt or Level.txt
    std::string listText;
    std::optional<std::filesystem::path> package;  // packaged build only
    std::vector<PackedFile> files;                 // in list order: the manifest first
};

// Throws PackError.
PackResult Pack(const PackOptions& options);

// The names of the two builds, which are also the names of their manifest
// bundles and select the list file ("Version.txt" / "Level.txt").
inline constexpr const char* kPackagedBuild = "Android";
inline constexpr const char* kOnDemandBuild = "Level";

// Why `path` cannot name a bundle, or nothing when it can.
std::optional<std::string> BundleNameProblem(const std::string& path);

// Reads the key the way Pack does (exactly one source); throws PackError.
std::string ResolveKey(const std::optional<std::string>& key,
                       const std::optional<std::filesystem::path>& keyFile,
                       const std::optional<std::filesystem::path>& settingsFile);

}  // namespace packer
