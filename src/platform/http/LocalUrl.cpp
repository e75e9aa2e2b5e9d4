#include "platform/http/LocalUrl.h"

#include <zip.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/engine/Crypto.h"
#include "platform/engine/ZipEntry.h"

namespace plat::http {
namespace {

constexpr std::string_view kFile = "file://";
constexpr std::string_view kJar = "jar:file://";

// Clears the body as well, because LoadFile has already sized it when a read comes up short.
void Fail(TransferResponse& r, std::string error) {
    r.result = Result::ConnectionError;
    r.responseCode = 0;
    r.error = std::move(error);
    r.body.clear();
}

// True (and `r` failed) when `size` is beyond the cap.
bool TooLarge(TransferResponse& r, uint64_t size, uint64_t cap) {
    // A size equal to the cap passes: with a cap of 100, 100 bytes load and 101 are refused.
    if (cap == 0 || size <= cap) return false;
    r.result = Result::DataProcessingError;
    r.responseCode = 0;
    r.error = TooLargeError(cap);
    r.bodyTooLarge = true;
    r.body.clear();
    return true;
}

void Succeed(TransferResponse& r) {
    r.result = Result::Success;
    r.responseCode = 200;
    r.error.clear();
}

void LoadFile(const std::string& path, TransferResponse& r, uint64_t cap) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return Fail(r, "Cannot open file " + path + ": " + std::strerror(errno));
    // stat also succeeds on directories, pipes and devices, whose st_size is not the length of a
    // readable body.
    if (!S_ISREG(st.st_mode)) return Fail(r, "Cannot open file " + path + ": not a file");
    if (TooLarge(r, static_cast<uint64_t>(st.st_size), cap)) return;
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return Fail(r, "Cannot open file " + path + ": " + std::strerror(errno));
    r.body.resize(static_cast<size_t>(st.st_size));
    // data() of an empty vector may be null, so an empty file skips fread and succeeds with 0
    // bytes. A file that shrank after stat gives a short count and fails below.
    size_t got = r.body.empty() ? 0 : std::fread(r.body.data(), 1, r.body.size(), f.get());
    if (got != r.body.size() || std::ferror(f.get())) return Fail(r, "Cannot read file " + path);
    Succeed(r);
}

void LoadEntry(const std::string& package, const std::string& entry, TransferResponse& r,
               uint64_t cap) {
    int code = 0;
    zip_t* raw = zip_open(package.c_str(), ZIP_RDONLY, &code);
    if (!raw) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        std::string why = zip_error_strerror(&err);
        zip_error_fini(&err);
        return Fail(r, "Cannot open package " + package + ": " + why);
    }
    // The archive is only read, so it is discarded rather than closed with zip_close, which would
    // write changes back and can fail.
    std::unique_ptr<zip_t, void (*)(zip_t*)> za(raw, [](zip_t* z) { zip_discard(z); });
    zip_int64_t index = zip_name_locate(za.get(), entry.c_str(), 0);
    if (index < 0) return Fail(r, "No entry " + entry + " in package " + package);
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip flags which fields it filled in; st.size means nothing unless ZIP_STAT_SIZE is set.
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE))
        return Fail(r, "Cannot read entry " + entry + " in package " + package);
    // Refuses on the size the directory states, before anything is unpacked.
    if (TooLarge(r, st.size, cap)) return;
    // Declared after `za`, so it is destroyed first: the entry is closed while its archive is
    // still open.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
        zip_fopen_index(za.get(), static_cast<zip_uint64_t>(index), 0), &zip_fclose);
    if (!file) return Fail(r, "Cannot open entry " + entry + " in package " + package);
    // The directory's size is a claim, and the CRC is only checked at the
    // entry's end: read to the end, the buffer growing as bytes arrive.
    struct stat pkg {};
    const uint64_t onDisk =
        stat(package.c_str(), &pkg) == 0 ? static_cast<uint64_t>(pkg.st_size) : 0;
    try {
        r.body = plat::engine::ReadZipEntryToEnd(file.get(), st.size, onDisk);
    } catch (const std::runtime_error& e) {
        return Fail(r, "Cannot read entry " + entry + " in package " + package + ": " + e.what());
    }
    // The bytes really read may outnumber the stated size, so the cap is checked again on the
    // actual length.
    if (TooLarge(r, r.body.size(), cap)) return;
    Succeed(r);
}

}  // namespace

// substr stops at the end of a shorter URL, so any length is fine here. The comparison is
// case-sensitive.
bool IsLocalUrl(std::string_view url) {
    return url.substr(0, kFile.size()) == kFile || url.substr(0, kJar.size()) == kJar;
}

// Expects a URL that IsLocalUrl accepts: whatever is not a jar URL loses its first 7 characters as
// a file URL, and substr throws on a shorter string.
void LoadLocalUrl(const std::string& url, TransferResponse& r, uint64_t cap) {
    if (url.compare(0, kJar.size(), kJar) == 0) {
        std::string rest = url.substr(kJar.size());
        // The first "!/" divides the two: "/data/app.zip!/assets/a.txt" gives package
        // "/data/app.zip" and entry "assets/a.txt", without a leading slash. An empty package or
        // entry is malformed.
        auto bang = rest.find("!/");
        if (bang == std::string::npos || bang == 0 || bang + 2 >= rest.size())
            return Fail(r,
                        "Malformed package URL " + url + " (want jar:file://<package>!/<entry>)");
        return LoadEntry(rest.substr(0, bang), rest.substr(bang + 2), r, cap);
    }
    std::string path = url.substr(kFile.size());
    // Cutting 9 of the 10 matched characters keeps the slash: "localhost/tmp/a" becomes "/tmp/a".
    // Another host name fails the next check.
    if (path.compare(0, 10, "localhost/") == 0) path = path.substr(9);
    if (path.empty() || path[0] != '/') return Fail(r, "Malformed file URL " + url);
    LoadFile(path, r, cap);
}

void LoadLocalTransfer(Transfer& transfer) {
    TransferResponse& response = transfer.response;
    LoadLocalUrl(transfer.request.url, response, transfer.request.maxBodyBytes);
    if (response.result == Result::Success) {
        transfer.bytesDone.store(static_cast<int64_t>(response.body.size()));
        transfer.bytesExpected.store(static_cast<int64_t>(response.body.size()));
    }
    // A failed load leaves bodyMd5 unset, while an empty file still gets the digest of zero bytes.
    if (transfer.request.digestBody &&
        (response.result == Result::Success || response.result == Result::ProtocolError))
        response.bodyMd5 = plat::engine::Md5Of(response.body.data(), response.body.size());
}

}  // namespace plat::http
