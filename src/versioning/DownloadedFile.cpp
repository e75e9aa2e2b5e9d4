/*
 * Checks and stores downloaded bytes, and tidies up what interrupted downloads leave on disk. A
 * directory walk sorts leftovers into atomic-write temporaries and partial downloads, judging them
 * by file name alone; the removal functions then work from those lists. Partials that no list can
 * judge yet wait in a process-wide vector until a sweep gets a lookup that knows their digests.
 * That vector has no lock, so keeping and sweeping belong on one thread.
 */
#include "versioning/DownloadedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "versioning/LaunchFailure.h"
#include "base/Debug.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Files.h"
#include "platform/http/BodyFile.h"
#include "platform/http/WebRequest.h"
#include "versioning/ResourceList.h"

namespace Game {

std::string DownloadedFile::Md5Hex(const std::vector<uint8_t>& bytes) {
    return plat::engine::ToLowerHex(plat::engine::Md5Of(bytes.data(), bytes.size()));
}

std::string DownloadedFile::Md5Hex(const plat::http::WebRequest& request) {
    // A digest computed during the transfer is used as it is; only without one is the body hashed
    // here.
    if (auto digest = request.bodyMd5Hex()) return *digest;
    return Md5Hex(request.bytes());
}

bool DownloadedFile::Store(const std::string& path, const std::vector<uint8_t>& bytes,
                           plat::engine::Durability durability) {
    std::string error;
    if (!plat::engine::WriteFileAtomic(path, bytes.data(), bytes.size(), &error, durability)) {
        Debug::LogError("write download file to disk exception " + error);
        // The caller gets only false, so the error text has to be logged and recorded here.
        LaunchFailures::Record(FailureKind::LocalStorage, error);
        return false;
    }
    return true;
}

namespace {

constexpr std::string_view kPart = plat::http::kPartialSuffix, kMeta = plat::http::kPartialMetaSuffix;

// "<name>.<32 lowercase hex>.part": the name and the digest, or false.
bool SplitPartialName(std::string_view name, std::string_view* target, std::string_view* md5) {
    constexpr size_t kDigest = 32;
    // The shortest name accepted has one target character, a dot, 32 digits and the suffix. With
    // ".part" that is 39 characters: 34 remain after the suffix goes and 2 after the digest, so
    // substr and back() below stay in range.
    if (name.size() < 1 + 1 + kDigest + kPart.size() || !name.ends_with(kPart)) return false;
    name.remove_suffix(kPart.size());
    std::string_view digest = name.substr(name.size() - kDigest);
    if (!ResourceList::IsDigest(digest)) return false;
    name.remove_suffix(kDigest);
    if (name.back() != '.') return false;
    name.remove_suffix(1);
    *target = name;
    *md5 = digest;
    return true;
}

}  // namespace

DownloadedFile::Leftovers DownloadedFile::FindLeftovers(const std::string& dir) {
    namespace fs = std::filesystem;
    Leftovers found;
    std::unordered_set<std::string> listed;  // partials by ".part" path
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // A failed open or step ends the walk without throwing, and what was found so far is still
    // returned. A missing directory gives empty lists.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Kept apart from `ec`, so a file that vanishes during the walk is skipped instead of
        // ending it.
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (plat::engine::IsAtomicWriteTemporary(name)) {
            found.temporaries.push_back(path.string());
            continue;
        }
        std::string_view partName = name;
        // A meta file is reduced to the name of its partial, so one whose ".part" is gone is still
        // found.
        if (partName.ends_with(kMeta)) partName.remove_suffix(kMeta.size());
        std::string_view target, md5;
        if (!SplitPartialName(partName, &target, &md5)) continue;
        const std::string full = path.string();
        std::string file = full.substr(0, full.size() - name.size()) + std::string(partName);
        // The walk's order is unspecified: whichever of the pair comes first adds the entry, and
        // the other stops here.
        if (!listed.insert(file).second) continue;
        // The walk's paths start with `dir` as given; below it, the target's list path.
        std::string targetPath = full.substr(dir.size(), full.size() - dir.size() - name.size());
        while (!targetPath.empty() && targetPath.front() == '/') targetPath.erase(0, 1);
        // With dir "/d" and "/d/a/b.txt.<md5>.part", the cut gives "/a/", the loop leaves "a/",
        // and this makes "a/b.txt".
        targetPath += target;
        found.partials.push_back({std::move(file), std::move(targetPath), std::string(md5)});
    }
    return found;
}

size_t DownloadedFile::RemoveTemporaries(const std::vector<std::string>& temporaries) {
    size_t removed = 0;
    for (const std::string& path : temporaries) {
        std::error_code ec;
        // False without an error when the file is already gone, so only real removals are counted.
        if (std::filesystem::remove(path, ec)) {
            ++removed;
            Debug::Log("Removed the temporary file of an interrupted write: " + path);
        }
    }
    return removed;
}

bool DownloadedFile::RemovePartial(const Partial& partial) {
    // A transfer holds LOCK_EX on the partial while it writes it. Holding the lock here
    // while both names go means no transfer can begin in it meanwhile.
    const int fd = ::open(partial.file.c_str(), O_RDONLY | O_CLOEXEC);
    // LOCK_NB makes a held lock fail at once instead of stalling the caller. If the partial could
    // not be opened, no lock is taken and only the meta file is tried below.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    const bool hadPart = fd >= 0 && ::unlink(partial.file.c_str()) == 0;
    const bool hadMeta = ::unlink((partial.file + std::string(kMeta)).c_str()) == 0;
    // Closing releases the lock, so it must come after both unlinks.
    if (fd >= 0) ::close(fd);
    if (!hadPart && !hadMeta) return false;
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
        const std::string* digest = listedDigest(p.target);
        // An unnamed target stays for a later list. A named one is dropped from the vector either
        // way: with an equal digest its file stays on disk to be resumed, with another digest it
        // is removed, unless a transfer holds it.
        if (!digest)
            left.push_back(std::move(p));
        else if (*digest != p.md5 && RemovePartial(p))
            ++removed;
    }
    kept = std::move(left);
    return removed;
}

}  // namespace Game
