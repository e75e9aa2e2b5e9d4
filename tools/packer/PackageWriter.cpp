/*
 * Writes the given files into a zip in the order of the entries, uncompressed and with fixed time
 * and permissions, so the source files' own dates and modes do not affect the package.
 */
#include "packer/PackageWriter.h"

#include <zip.h>

#include "packer/Packer.h"

namespace packer {
namespace {

// 1980-01-01 00:00:00, the first date a zip can hold.
constexpr zip_uint16_t kDosTime = 0;
// Years since 1980 start at bit 9, the month at bit 5 and the day at bit 0, giving 33 for 1
// January 1980.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// The upper 16 bits carry the Unix mode, here a regular file with rw-r--r--.
constexpr zip_uint32_t kRegularFile = 0100644u << 16;

[[noreturn]] void Fail(const std::string& what) {
    throw PackError(what);
}

}  // namespace

void WritePackage(const std::filesystem::path& package, const std::vector<PackageEntry>& entries) {
    std::error_code ec;
    if (package.has_parent_path()) std::filesystem::create_directories(package.parent_path(), ec);
    int err = 0;
    zip_t* za = zip_open(package.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        Fail("cannot create package " + package.string() + ": " + why);
    }
    // The error text belongs to the archive, so it is copied before zip_discard frees it.
    auto failWith = [&](const std::string& what) {
        std::string why = zip_strerror(za);
        zip_discard(za);
        Fail("cannot write package " + package.string() + ": " + what + ": " + why);
    };
    for (auto& e : entries) {
        zip_source_t* src = zip_source_file(za, e.file.c_str(), 0, -1);
        if (!src) failWith(e.file.string());
        zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // libzip takes over the source only when adding succeeds, so it must be freed here.
        if (idx < 0) {
            zip_source_free(src);
            failWith(e.name);
        }
        auto i = static_cast<zip_uint64_t>(idx);
        if (zip_set_file_compression(za, i, ZIP_CM_STORE, 0) != 0 ||
            zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
            zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kRegularFile) != 0)
            failWith(e.name);
    }
    // The file contents are read and written only now, so a read error can surface here. A failed
    // close leaves the archive open, and failWith discards it.
    if (zip_close(za) != 0) failWith("closing");
}

}  // namespace packer
