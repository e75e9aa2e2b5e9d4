// What the check does once the three lists are read, decided from their versions alone
// (no I/O; each comparison logs its "VersionCompare" line, as the check always has):
//  - CompareAll: the server list is newer than the package's and than the downloads';
//    every server-list file is compared;
//  - CompareUnvouched: the server list is the downloaded release, newer than the
//    package's; only files neither list vouches for are looked at again (a run cut short
//    before its list was written);
//  - PackageServes: the package caught up with the downloads; it serves everything;
//  - ServerOlder: the server went back to an older release than the downloaded one,
//    which stays in use whole;
//  - Nothing: nothing to compare (the package is current).
// A missing or malformed version line is a VersionFormatError naming the lists.
#pragma once
#include <optional>
#include <string>

namespace Game {

enum class VersionAction { Nothing, CompareAll, CompareUnvouched, PackageServes, ServerOlder };

// `downloaded` absent or empty: there are no downloads.
VersionAction DecideVersions(const std::optional<std::string>& server,
                             const std::optional<std::string>& package,
                             const std::optional<std::string>& downloaded);

// The comparison of two lists' versions (< 0, 0, > 0), named `what1` and `what2` in its
// error; one "VersionCompare" line.
int CompareListVersions(const std::optional<std::string>& version1,
                        const std::optional<std::string>& version2, const char* what1,
                        const char* what2);

}  // namespace Game
