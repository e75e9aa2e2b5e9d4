/*
 * Tests the path step by step, from existence and file type through readability and zip structure
 * to the list entry, and returns the first failure as a line of text, so each step can rely on
 * those before it.
 */
#include "PackageCheck.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace player {

std::optional<std::string> CheckPackage(const std::string& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return "the package " + path + " does not exist";
    if (std::filesystem::is_directory(status))
        return "the package " + path + " is a directory, not a package file";
    {
        std::ifstream probe(path, std::ios::binary);
        if (!probe) return "cannot read the package " + path + ": " + std::strerror(errno);
    }
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        // Copied into a string first, because the text belongs to ze and zip_error_fini releases
        // it.
        std::string reason = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return "cannot read the package " + path + ": " + reason;
    }
    bool hasList = zip_name_locate(archive, kPackageListEntry, 0) >= 0;
    // Closed before the result is judged, so both returns below leave no open archive.
    zip_discard(archive);
    if (!hasList)
        return "the package " + path + " is not an app package (it has no " +
               std::string(kPackageListEntry) + ")";
    return std::nullopt;
}

}  // namespace player
