// The content packer as a library: turns a content source folder into a
// release (bundles, the manifest bundle, the version list and, for the
// packaged build, the app package). The `shell_packer` CLI and the test suites
// call Pack(); README.md in this folder describes the source folder.
//
// Same source folder and key -> byte-identical release. Files whose bytes do
// not change are left untouched, and an asset whose source, key and bundle
// settings are those of the last pack into the same folder is not sealed again
// (a cache beside content/ remembers them).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "packer/ListSigner.h"

namespace packer {

// Every failure of the packer: a readable message naming the file, asset or
// dependency at fault. Nothing of the release is written when the build
// description or a source is at fault.
// With a location ("build.json:3:14", or a file alone) what() reads as a
// compiler's message: "<location>: error: <message>".
class PackError : public std::runtime_error {
public:
    explicit PackError(const std::string& message) : std::runtime_error(message), message_(message) {}
    PackError(std::string location, const std::string& message)
        : std::runtime_error(location + ": error: " + message),
          location_(std::move(location)),
          message_(message) {}
    const std::string& location() const { return location_; }
    const std::string& message() const { return message_; }

private:
    std::string location_;
    std::string message_;
};

// Where the pack is, for a progress display: bundles sealed (or reused) so far
// of all, and the source bytes they hold.
struct PackProgress {
    size_t done = 0;
    size_t total = 0;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
    std::string current;  // the bundle being sealed
};

// The sizes file beside a list: "Version.txt.sizes".
inline constexpr const char* kSizesSuffix = ".sizes";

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
    // When set, an Ed25519 private key (PEM): the list's signature file is written
    // beside it as "<list>.sig" (a signed statement of what the list is; ListSigner.h).
    // Without one the pack warns: the lists are unsigned.
    std::optional<std::filesystem::path> signKey;
    // On-demand build only: the update build's version list (its Version.txt). A
    // file of this build whose path that list names too is refused.
    std::optional<std::filesystem::path> updateList;
    // What the statement names: the app (empty: "shell"."PackageId" of the settings
    // file the key comes from), the build target and how long it holds.
    StatementOptions statement;
    // Bytes of asset data per sealed chunk; 0 = the format's default.
    uint32_t chunkSize = 0;
    // Called before each bundle and once at the end (main thread); may be empty.
    std::function<void(const PackProgress&)> progress;
};

struct PackedFile {
    std::string name;  // bundle name ("AppRes/Entry/Entry.prefab", "Android")
    std::string path;  // as the version list names it (lower-case file name; the manifest as is)
    std::string md5;   // 32 lower-case hex digits
    uint64_t size = 0;
    bool written = false;  // false: the file already had these bytes
    bool resealed = true;  // false: taken from the last pack, its source unchanged
};

struct PackResult {
    std::string build;                 // "Android" (packaged) or "Level" (on demand)
    std::string version;               // the list's version
    std::filesystem::path contentDir;  // <outDir>/content: what the content server serves
    std::filesystem::path listFile;    // <contentDir>/Version.txt or Level.txt
    std::string listText;
    std::optional<std::filesystem::path> signatureFile;  // <listFile>.sig when signed
    // <listFile>.sizes: "version,<version>", then "<path>,<bytes>" for every listed
    // file in list order (when signed, the list's statement names its SHA-256).
    std::filesystem::path sizesFile;
    std::optional<std::filesystem::path> package;  // packaged build only
    std::vector<PackedFile> files;                 // in list order: the manifest first
    // Bundle files of the last pack into this folder that the build no longer has;
    // they are deleted from content/ (and the assets folder).
    std::vector<std::string> removed;
    // Things that pack but are likely mistakes (content changed, version did not).
    std::vector<std::string> warnings;
};

// The name of the file beside content/ that remembers what each bundle was sealed from.
inline constexpr const char* kSealCacheFile = "pack-cache.json";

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
