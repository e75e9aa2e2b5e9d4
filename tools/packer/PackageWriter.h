// Writes the app package: a zip whose entries are stored uncompressed (so the
// engine reads bundles in place) with fixed timestamps and attributes, in the
// given order, so the same files always give the same package bytes.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace packer {

struct PackageEntry {
    std::string name;            // "assets/Android/android"
    std::filesystem::path file;  // its content
};

// Replaces `package` as a whole (libzip writes a temporary file and renames
// it). Throws PackError.
void WritePackage(const std::filesystem::path& package, const std::vector<PackageEntry>& entries);

}  // namespace packer
