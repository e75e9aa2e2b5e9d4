// Checks the app package before anything starts, so a wrong path gives one
// clear line instead of a launch that stalls at the package list.
#pragma once
#include <optional>
#include <string>

namespace player {

// The entry every app package carries: the package's version list.
inline constexpr const char* kPackageListEntry = "assets/VersionFile/Version.txt";

// Nothing when `path` is a readable zip holding kPackageListEntry; otherwise
// the reason, as one line ("... does not exist", "cannot read ...: ...").
std::optional<std::string> CheckPackage(const std::string& path);

}  // namespace player
