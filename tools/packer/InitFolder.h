// `shell_packer init DIR`: a minimal content folder that packs and runs as it is:
// the entry object template, the game's hot-update code (source and module
// image), the three library module images the app carries, and build.json
// with the key taken from a settings file.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace packer {

// Writes the folder (created; it must not exist or be empty); returns the files
// written, relative to `dir`. Throws PackError.
std::vector<std::string> InitContentFolder(const std::filesystem::path& dir,
                                           const std::filesystem::path& settingsFile);

}  // namespace packer
