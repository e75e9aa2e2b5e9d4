/*
 * Digests a downloaded body, writes it to disk, and clears away what interrupted downloads left. A
 * failed write is both logged and recorded as a launch failure, while removals pass over what they
 * cannot delete. Partials not yet judged by a list wait in one process-wide vector, filled by
 * KeepUnclaimedPartials and thinned by SweepUnclaimedPartials.
 */
#include "versioning/DownloadedFile.h"

#include <filesystem>
#include <system_error>

#include "versioning/LaunchFailure.h"
#include "base/Debug.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Files.h"
#include "platform/http/WebRequest.h"

namespace Game {

std::string DownloadedFile::Md5Hex(const std::vector<uint8_t>& bytes) {
    return plat::engine::ToLowerHex(plat::engine::Md5Of(bytes.data(), bytes.size()));
}

std::string DownloadedFile::Md5Hex(const plat::http::WebRequest& request) {
    if (auto digest = request.bodyMd5Hex()) return *digest;
    return Md5Hex(request.bytes());
}

std::string DownloadedFile::StoreFailureLine(const std::string& why) {
    return "write download file to disk exception " + why;
}

bool DownloadedFile::Store(const std::string& path, const std::vector<uint8_t>& bytes,
                           plat::engine::Durability durability) {
    std::string error;
    if (!plat::engine::WriteFileAtomic(path, bytes.data(), bytes.size(), &error, durability)) {
        Debug::LogError(StoreFailureLine(error));
        // Unlike the log line, the record carries the bare error.
        LaunchFailures::Record(FailureKind::LocalStorage, error);
        return false;
    }
    return true;
}

size_t DownloadedFile::RemoveTemporaries(const std::vector<std::string>& temporaries) {
    size_t removed = 0;
    for (const std::string& path : temporaries) {
        std::error_code ec;
        // The error_code overload does not throw: a missing file and a failed removal both give
        // false, and the loop goes on.
        if (std::filesystem::remove(path, ec)) {
            ++removed;
            Debug::Log("Removed the temporary file of an interrupted write: " + path);
        }
    }
    return removed;
}

bool DownloadedFile::RemovePartial(const Partial& partial) {
    if (plat::http::RemovePartial(partial.file) != plat::http::PartialRemoval::Removed) return false;
    Debug::Log("Removed the partial download of another version: " + partial.file);
    return true;
}

namespace {
std::vector<DownloadedFile::Partial>& Unclaimed() {
    static std::vector<DownloadedFile::Partial> partials;
    return partials;
}
}  // namespace

void DownloadedFile::KeepUnclaimedPartials(std::vector<Partial> partials) {
    auto& kept = Unclaimed();
    for (auto& p : partials) kept.push_back(std::move(p));
}

size_t DownloadedFile::SweepUnclaimedPartials(
    const std::function<const std::string*(const std::string& target)>& listedDigest) {
    auto& kept = Unclaimed();
    size_t removed = 0;
    std::vector<Partial> left;
    for (auto& p : kept) {
        // Say A is unnamed, B named with its own digest and C with another: A stays kept, B is
        // forgotten with its file left on disk, C is removed and the result is 1. A partial whose
        // removal fails is forgotten too, uncounted.
        const std::string* digest = listedDigest(p.target);
        if (!digest)
            left.push_back(std::move(p));
        else if (*digest != p.md5 && RemovePartial(p))
            ++removed;
    }
    kept = std::move(left);
    return removed;
}

}  // namespace Game
