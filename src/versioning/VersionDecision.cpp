#include "versioning/VersionDecision.h"

#include "base/Debug.h"
#include "versioning/VersionString.h"

namespace Game {

int CompareListVersions(const std::optional<std::string>& version1,
                        const std::optional<std::string>& version2, const char* what1,
                        const char* what2) {
    Debug::Log("VersionCompare version1:" + version1.value_or("") +
               " version2:" + version2.value_or(""));
    if (!version1) throw VersionFormatError(std::string("the ") + what1 + " has no version line");
    if (!version2) throw VersionFormatError(std::string("the ") + what2 + " has no version line");
    try {
        return VersionString::Compare(*version1, *version2);
    } catch (const VersionFormatError& e) {
        throw VersionFormatError(std::string("comparing the ") + what1 + " with the " + what2 +
                                 ": " + e.what());
    }
}

VersionAction DecideVersions(const std::optional<std::string>& server,
                             const std::optional<std::string>& package,
                             const std::optional<std::string>& downloaded) {
    const int serverVsPackage = CompareListVersions(server, package, "server list", "package list");
    const bool downloads = downloaded && !downloaded->empty();
    if (!downloads) return serverVsPackage > 0 ? VersionAction::CompareAll : VersionAction::Nothing;
    if (serverVsPackage > 0 &&
        CompareListVersions(server, downloaded, "server list", "downloaded list") > 0)
        return VersionAction::CompareAll;
    if (CompareListVersions(package, downloaded, "package list", "downloaded list") >= 0)
        return VersionAction::PackageServes;
    const int serverVsDownloaded =
        CompareListVersions(server, downloaded, "server list", "downloaded list");
    if (serverVsDownloaded < 0) return VersionAction::ServerOlder;
    if (serverVsDownloaded == 0 &&
        CompareListVersions(server, package, "server list", "package list") > 0)
        return VersionAction::CompareUnvouched;
    return VersionAction::Nothing;
}

}  // namespace Game
