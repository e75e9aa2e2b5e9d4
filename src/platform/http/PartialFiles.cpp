/*
 * Finds what interrupted downloads left behind by file name alone, and removes a partial under its
 * lock. FindLeftovers walks a tree, sorts out atomic-write temporaries and passes other names
 * through SplitPartialName, folding a partial and its meta file into one record. RemovePartial
 * works on one ".part" path, such as the one in that record, and backs off when the lock is taken.
 */
#include "platform/http/PartialFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "platform/engine/Files.h"
#include "platform/http/BodyFile.h"

namespace plat::http {

namespace {
constexpr std::string_view kPart = kPartialSuffix, kMeta = kPartialMetaSuffix;
constexpr size_t kDigest = 32;
}  // namespace

bool IsPartialDigest(std::string_view text) {
    if (text.size() != kDigest) return false;
    for (char c : text)
        if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

bool SplitPartialName(std::string_view name, std::string_view* target, std::string_view* md5) {
    // Room for one target character, the dot, the digest and the suffix. This also keeps the
    // substr and back() calls below in range.
    if (name.size() < 1 + 1 + kDigest + kPart.size() || !name.ends_with(kPart)) return false;
    name.remove_suffix(kPart.size());
    std::string_view digest = name.substr(name.size() - kDigest);
    if (!IsPartialDigest(digest)) return false;
    name.remove_suffix(kDigest);
    if (name.back() != '.') return false;
    name.remove_suffix(1);
    *target = name;
    *md5 = digest;
    return true;
}

Leftovers FindLeftovers(const std::string& dir) {
    namespace fs = std::filesystem;
    Leftovers found;
    std::unordered_set<std::string> listed;  // partials by ".part" path
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // An error while advancing ends the walk and keeps what was found.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        // Has its own error code, so a file that vanished since it was listed is skipped without
        // ending the walk.
        if (!it->is_regular_file(typeError)) continue;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (plat::engine::IsAtomicWriteTemporary(name)) {
            found.temporaries.push_back(path.string());
            continue;
        }
        std::string_view partName = name;
        // With the meta suffix off, both files of a pair yield the same ".part" path, and `listed`
        // drops whichever comes second.
        if (partName.ends_with(kMeta)) partName.remove_suffix(kMeta.size());
        std::string_view target, md5;
        if (!SplitPartialName(partName, &target, &md5)) continue;
        const std::string full = path.string();
        std::string file = full.substr(0, full.size() - name.size()) + std::string(partName);
        if (!listed.insert(file).second) continue;
        // The walk's paths start with `dir` as given; below it, the target's list path.
        std::string targetPath = full.substr(dir.size(), full.size() - dir.size() - name.size());
        while (!targetPath.empty() && targetPath.front() == '/') targetPath.erase(0, 1);
        // With dir "/d" and a partial in "/d/sub/" for "a.bin", targetPath is "sub/" here and
        // becomes "sub/a.bin".
        targetPath += target;
        found.partials.push_back({std::move(file), std::move(targetPath), std::string(md5)});
    }
    return found;
}

PartialRemoval RemovePartial(const std::string& partFile) {
    // A transfer holds LOCK_EX on the partial while it writes it (BodyFileSink).
    const int fd = ::open(partFile.c_str(), O_RDONLY | O_CLOEXEC);
    // LOCK_NB makes a busy partial return at once instead of waiting out the download. If the
    // partial cannot be opened, fd is negative, no lock is taken and the meta file is still tried.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return PartialRemoval::Held;
    }
    const bool hadPart = fd >= 0 && ::unlink(partFile.c_str()) == 0;
    const bool hadMeta = ::unlink((partFile + std::string(kMeta)).c_str()) == 0;
    // Closing releases the lock, so it must come after both unlinks.
    if (fd >= 0) ::close(fd);
    return hadPart || hadMeta ? PartialRemoval::Removed : PartialRemoval::Absent;
}

}  // namespace plat::http
