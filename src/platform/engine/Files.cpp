/*
 * Reads, replaces, removes and flushes files with POSIX calls and std::filesystem. Writing,
 * removing and flushing report failure as false plus an optional reason, while the whole-file
 * readers throw. A write fills a temporary file beside the target and renames it over the target;
 * one made with Deferred becomes durable once SyncFiles has run over the same path. Each fsync
 * passes through one helper, which tells the test observer first. The observer sits behind a
 * mutex; the free-space override has no lock, so it has to be set before other threads ask for
 * free space.
 */
#include "platform/engine/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace plat::engine {

namespace fs = std::filesystem;

namespace {

// Reads the whole file with one buffer sized from the file and large reads:
// content files run to tens of MiB and stream iterators cost a call per byte.
template <typename Buffer>
Buffer ReadWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read file: " + path + ": " + std::strerror(errno));
    Buffer out;
    struct stat st {};
    // Sized from the file, plus one byte so the end is seen without growing.
    size_t expected =
        (::fstat(fd, &st) == 0 && st.st_size > 0) ? static_cast<size_t>(st.st_size) : 0;
    // For a file of 100 bytes the buffer has 101: the first read can fill 100, the next has one
    // byte of room and returns 0, which ends the loop without growing. A file reporting size 0
    // starts with one byte and grows by kChunk if data does come.
    out.resize(expected + 1);
    constexpr size_t kChunk = 1 << 20;
    size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() + kChunk);  // the file grew meanwhile
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno before the message is built.
            int err = errno;
            ::close(fd);
            throw std::runtime_error("cannot read file: " + path + ": " + std::strerror(err));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    // Cuts off the spare byte and any unused growth, so the size equals the bytes read.
    out.resize(used);
    return out;
}

}  // namespace

Bytes ReadFileBytes(const std::string& path) {
    return ReadWhole<Bytes>(path);
}

bool RemoveFile(const std::string& path, std::string* error) {
    std::error_code ec;
    // remove leaves ec clear when nothing was there, so a missing file counts as success; only ec
    // decides, not the returned bool.
    fs::remove(path, ec);
    if (!ec) return true;
    if (error) *error = ec.message();
    return false;
}

bool RemovePlainFile(const std::string& path, uint64_t* bytes, std::string* error) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a regular file is not taken for one.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    // The size has to be read before the removal. If that fails, remove still runs and sets ec
    // anew, and the count is reported as 0.
    const uintmax_t size = fs::file_size(path, ec);
    if (fs::remove(path, ec) && !ec) {
        if (bytes) *bytes = size == static_cast<uintmax_t>(-1) ? 0 : size;
        return true;
    }
    if (ec && error) *error = ec.message();
    return false;
}

std::string ReadFileText(const std::string& path) {
    return ReadWhole<std::string>(path);
}

// stat follows symbolic links, so a link to a regular file counts; folders, devices and dangling
// links do not.
bool FileExists(const std::string& path) {
    // One stat, no path object: the check asks this for every entry of a large list.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Reads errno, so call it before any cleanup that could change it.
std::string Errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

std::mutex g_flushObserverMutex;
std::function<void(const std::string&)> g_flushObserver;

// Every flush of this file goes through here.
int Flush(int fd, const std::string& path) {
    {
        // The lock is held while the observer runs, so an observer that flushes through these
        // helpers or replaces itself would deadlock. The fsync comes after the lock is released,
        // so slow flushes on several threads do not wait for each other here.
        std::lock_guard lock(g_flushObserverMutex);
        if (g_flushObserver) g_flushObserver(path);
    }
    return ::fsync(fd);
}

}  // namespace

void SetFlushObserverForTests(std::function<void(const std::string& path)> observer) {
    std::lock_guard lock(g_flushObserverMutex);
    g_flushObserver = std::move(observer);
}

bool IsAtomicWriteTemporary(std::string_view fileName) {
    constexpr std::string_view kMark = ".tmp-";
    constexpr size_t kRandom = 6;  // mkstemp's XXXXXX
    // At least one character must precede the mark, which makes 12 the shortest length. For
    // "a.tmp-Ab12Cd" the mark is expected at 12 - 6 - 5 = 1.
    if (fileName.size() < 1 + kMark.size() + kRandom) return false;
    const size_t mark = fileName.size() - kRandom - kMark.size();
    if (fileName.substr(mark, kMark.size()) != kMark) return false;
    for (char c : fileName.substr(mark + kMark.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

bool WriteFileAtomic(const std::string& path, const void* data, size_t size, std::string* error,
                     Durability durability) {
    if (path.empty()) return Fail(error, "empty path");
    fs::path target(path);
    fs::path dir = target.parent_path();
    // A path ending in a slash, such as "data/", has no file name to write to.
    if (target.filename().empty()) return Fail(error, "not a file path: " + path);
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return Fail(error, "cannot create directory " + dir.string() + ": " + ec.message());
    }
    // The same directory keeps both names on one file system, which rename needs to replace the
    // target in one step. "data/a.bin" gives "data/a.bin.tmp-XXXXXX"; mkstemp then overwrites the
    // X's in place, so tmp holds the real name from there on. IsAtomicWriteTemporary relies on
    // this form.
    std::string tmp = (dir.empty() ? fs::path(".") : dir).string() + "/" +
                      target.filename().string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return Fail(error, Errno("cannot create temporary file", tmp));
    // Callers build the reason as the argument, so errno is read before the close and unlink in
    // here.
    auto abandon = [&](std::string reason) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Fail(error, std::move(reason));
    };
    // mkstemp makes the file private; these are ordinary data files.
    ::fchmod(fd, 0644);
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    // write may take only part of the data, so the loop goes on from where it stopped. With size 0
    // it does not run, and an empty file replaces the target.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(Errno("cannot write", tmp));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (durability == Durability::Synced) {
        // The data must be on disk before the rename; otherwise a power loss could keep the new
        // name with incomplete contents.
        if (Flush(fd, tmp) != 0) return abandon(Errno("cannot flush", tmp));
    } else {
#ifdef __linux__
        // Only starts the writeback; SyncFiles() later waits for what is left.
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return Fail(error, Errno("cannot close", tmp));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Built before unlink, which may change errno.
        std::string reason = Errno("cannot rename temporary file over", path);
        ::unlink(tmp.c_str());
        return Fail(error, reason);
    }
    if (durability == Durability::Deferred) return true;
    // Make the rename itself durable; failing here does not undo a completed write.
    const std::string dirPath = dir.empty() ? std::string(".") : dir.string();
    int dfd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        Flush(dfd, dirPath);
        ::close(dfd);
    }
    return true;
}

bool SyncFiles(const std::vector<std::string>& paths, std::string* error, bool directories) {
    std::vector<std::string> dirs;
    for (const std::string& path : paths) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Fail(error, Errno("cannot open", path));
        // fsync works on the file, not on what this descriptor wrote, so a read-only one opened
        // after the writer closed its own is enough.
        if (Flush(fd, path) != 0) {
            std::string reason = Errno("cannot flush", path);
            ::close(fd);
            return Fail(error, reason);
        }
        ::close(fd);
        // Built in one go: assigning "." to an emptied string trips GCC 12's
        // -Wrestrict at -O2 and above (a false alarm, but the one warning of a release build).
        const fs::path parent = fs::path(path).parent_path();
        const std::string dir = parent.empty() ? std::string(".") : parent.string();
        // Each directory is kept once: a/x, a/y and b/z lead to two directory flushes, not three.
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    }
    if (!directories) return true;
    for (const std::string& dir : dirs)
        if (!SyncDirectory(dir, error)) return false;
    return true;
}

bool SyncFilesTogether(const std::vector<std::string>& paths, std::string* error) {
#ifdef __linux__
    // One write-out per file system; a file that cannot be looked at is left to the
    // flushes below, which name it.
    std::vector<dev_t> devices;
    for (const std::string& path : paths) {
        struct stat st {};
        // Files on a device already listed are skipped, so a thousand files on one file system
        // cause one syncfs.
        if (::stat(path.c_str(), &st) != 0 ||
            std::find(devices.begin(), devices.end(), st.st_dev) != devices.end())
            continue;
        devices.push_back(st.st_dev);
        if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            (void)::syncfs(fd);  // not final: the files' own flushes decide
            ::close(fd);
        }
    }
#endif
    // Directory entries are not flushed here; a caller that needs earlier renames to be durable
    // calls SyncDirectory for them.
    return SyncFiles(paths, error, /*directories=*/false);
}

namespace {
// A function-local static is built on first use, so it is ready even for calls made during static
// initialisation.
std::function<std::optional<uint64_t>(const std::string&)>& FreeBytesOverride() {
    static std::function<std::optional<uint64_t>(const std::string&)> query;
    return query;
}
}  // namespace

void SetFreeBytesForTests(std::function<std::optional<uint64_t>(const std::string&)> query) {
    FreeBytesOverride() = std::move(query);
}

std::optional<uint64_t> FreeBytes(const std::string& dir) {
    if (const auto& query = FreeBytesOverride()) return query(dir);
    // Made absolute so that the climb below can reach the root. With only /data present,
    // "/data/a/b" is tried as /data/a/b, then /data/a, then /data.
    fs::path at = fs::absolute(dir.empty() ? fs::path(".") : fs::path(dir)).lexically_normal();
    std::error_code ec;
    while (!fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
    struct statvfs vfs {};
    if (::statvfs(at.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. The cast comes
    // first so the product is computed in 64 bits.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool SyncDirectory(const std::string& dir, std::string* error) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return Fail(error, Errno("cannot open directory", dir));
    if (Flush(dfd, dir) != 0) {
        std::string reason = Errno("cannot flush directory", dir);
        ::close(dfd);
        return Fail(error, reason);
    }
    ::close(dfd);
    return true;
}

// Plain text joining: a leading slash in name is kept, so "a" and "/b" give "a//b".
std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool IsSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t slash = path.find('/', start);
        std::string_view seg = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty segment comes from "a//b" or from a trailing slash as in "a/", so both are
        // refused.
        if (seg.empty() || seg == "." || seg == "..") return false;
        for (char ch : seg)
            if (ch == '\\' || ch == '\0') return false;
        // "C:" or "C:x": a drive, which would leave the root on Windows-style hosts.
        if (first && seg.size() >= 2 && seg[1] == ':' &&
            std::isalpha(static_cast<unsigned char>(seg[0])))
            return false;
        // The drive test covers the first segment only; "x/C:" passes it.
        first = false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace plat::engine
