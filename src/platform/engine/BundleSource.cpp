/*
 * Turns a bundle path into a byte source that is read once from front to back, either a plain file
 * on disk or an entry inside a zip package. OpenBundleByteSource picks the kind by the path's
 * prefix, and ReadBundleSourceBytes drains such a source into one buffer. Opened package archives
 * stay cached by path and are reopened when the file on disk changes. One mutex guards the cache
 * and the archives in it, and a package reader holds it from construction to destruction. A thread
 * must therefore destroy its package reader before it opens another or calls ClosePackageFiles, or
 * it blocks on itself.
 */
#include "platform/engine/BundleSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/engine/ZipEntry.h"

namespace plat::engine {
namespace {

// Gives failures raised here the kind Io. Being noreturn, it ends the failing branch, so the code
// after a check can rely on the check having passed.
[[noreturn]] void IoError(const std::string& what) {
    throw BundleError(BundleErrorKind::Io, what);
}

class FileByteSource : public BundleByteSource {
public:
    explicit FileByteSource(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) IoError("cannot open " + path + ": " + std::strerror(errno));
        struct stat st {};
        // st_size is a byte length to rely on only for regular files, so directories and pipes are
        // refused. The descriptor is closed by hand because a throwing constructor never reaches
        // the destructor.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            IoError(path + " is not a regular file");
        }
        size_ = static_cast<uint64_t>(st.st_size);
    }
    ~FileByteSource() override { ::close(fd_); }
    uint64_t Size() const override { return size_; }
    void Read(uint8_t* dst, size_t n) override {
        // One read call may deliver fewer bytes than asked, so the loop goes on until n is used
        // up; n of 0 returns at once. A call interrupted by a signal is repeated.
        while (n) {
            ssize_t got = ::read(fd_, dst, n);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) IoError("cannot read " + path_ + ": " + std::strerror(errno));
            // The size was fixed at opening, so end of file before n bytes means fewer bytes are
            // there than the caller was told.
            if (got == 0) IoError(path_ + " ended early (changed while being read?)");
            dst += got;
            n -= static_cast<size_t>(got);
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Open packages by path. zip_t is not thread-safe, so everything that touches
// one holds the mutex; a reader keeps it for its whole life.
struct OpenPackage {
    zip_t* archive = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
};

std::mutex& PackageMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, OpenPackage>& Packages() {
    // Allocated once and never deleted, so no destructor touches the map at program exit; archives
    // are released by ClosePackageFiles or on replacement.
    static auto* packages = new std::map<std::string, OpenPackage>();
    return *packages;
}

// Device and inode reveal another file put under the same path; size and modification time reveal
// a rewrite in place.
bool SameFile(const OpenPackage& p, const struct stat& st) {
    return p.dev == st.st_dev && p.ino == st.st_ino && p.size == st.st_size &&
           p.mtime.tv_sec == st.st_mtim.tv_sec && p.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Caller holds PackageMutex().
const OpenPackage& Package(const std::string& file) {
    // Taken before zip_open on purpose: if the file is replaced between the two calls, the cached
    // identity is the old one, and the next lookup sees a mismatch and reopens.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        IoError("cannot open package " + file + ": " + std::strerror(errno));
    auto& packages = Packages();
    auto it = packages.find(file);
    if (it != packages.end()) {
        if (SameFile(it->second, st)) return it->second;
        // No reader can still be using the stale archive, since a reader would hold the mutex the
        // caller now has.
        zip_discard(it->second.archive);
        packages.erase(it);
    }
    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_RDONLY, &err);
    if (!za) {
        // With no archive to ask, the message is built from the bare error code. It is copied into
        // a string before zip_error_fini releases the buffer behind it.
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        IoError("cannot open package " + file + ": " + why);
    }
    OpenPackage p;
    p.archive = za;
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    p.size = st.st_size;
    p.mtime = st.st_mtim;
    // Map nodes do not move, so the reference survives later insertions and ends only when its
    // entry is erased, which needs the mutex.
    return packages.emplace(file, p).first->second;
}

class PackageEntryByteSource : public BundleByteSource {
public:
    PackageEntryByteSource(const std::string& file, const std::string& entry)
        : lock_(PackageMutex()), where_(entry + " in package " + file) {
        const OpenPackage& package = Package(file);
        zip_t* za = package.archive;
        // Flags of 0 ask for an exact, case-sensitive match of the full entry name.
        zip_int64_t index = zip_name_locate(za, entry.c_str(), 0);
        if (index < 0) IoError("no entry " + where_);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0)
            IoError("cannot read " + where_ + ": " + zip_strerror(za));
        // The packer stores bundles uncompressed; those are read as they lie
        // in the package. The bundle's own tags protect them, so the zip CRC
        // pass is skipped. Anything else goes through libzip's decoding.
        const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE &&
                            (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                            st.encryption_method == ZIP_EM_NONE && (st.valid & ZIP_STAT_COMP_SIZE);
        if (stored) {
            // The directory's size is a claim; readers size their buffers by
            // it, so it must fit in the file it is said to lie in.
            const auto onDisk = static_cast<uint64_t>(package.size);
            // An entry as large as the package still passes: with a package of 1000 bytes, 1000 is
            // accepted and 1001 refused.
            if (st.comp_size > onDisk)
                IoError(where_ + " declares " + std::to_string(st.comp_size) +
                        " bytes, more than the package's " + std::to_string(onDisk));
            size_ = st.comp_size;
            // ZIP_FL_COMPRESSED hands out the raw stored bytes, which for an uncompressed entry
            // are the bundle itself, so comp_size is its length.
            file_ = zip_fopen_index(za, static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED);
            if (!file_) IoError("cannot read " + where_ + ": " + zip_strerror(za));
        } else {
            if (!(st.valid & ZIP_STAT_SIZE)) IoError("size of " + where_ + " unknown");
            file_ = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
            if (!file_) IoError("cannot read " + where_ + ": " + zip_strerror(za));
            Decode(st.size, static_cast<uint64_t>(package.size));
        }
    }
    ~PackageEntryByteSource() override {
        // Runs before the members are destroyed, so the entry is closed while lock_ is still held.
        // file_ is null here if Decode already closed it.
        if (file_) zip_fclose(file_);
    }
    uint64_t Size() const override { return size_; }
    void Read(uint8_t* dst, size_t n) override {
        // A decoded entry has no open zip file left, so its reads must come from memory.
        if (decoded_) return decoded_->Read(dst, n);
        while (n) {
            zip_int64_t got = zip_fread(file_, dst, n);
            if (got < 0) IoError("cannot read " + where_ + ": " + zip_file_strerror(file_));
            if (got == 0) IoError(where_ + " ended early");
            dst += got;
            n -= static_cast<size_t>(got);
        }
    }

private:
    // A compressed entry's declared size says nothing about what it holds: it
    // is decoded whole up to its end (where libzip checks the CRC), then
    // served from memory.
    void Decode(uint64_t declared, uint64_t onDisk) {
        // Done with the entry either way; a throw from the constructor would
        // skip the destructor that closes it.
        try {
            bytes_ = ReadZipEntryToEnd(file_, declared, onDisk);
        } catch (const std::runtime_error& e) {
            zip_fclose(std::exchange(file_, nullptr));
            IoError("cannot read " + where_ + ": " + e.what());
        }
        zip_fclose(std::exchange(file_, nullptr));
        // The size reported is what decoding produced, not what the directory declared.
        size_ = bytes_.size();
        decoded_.emplace(bytes_);
    }

    // Declared first so that it is locked before the constructor touches the cache and unlocked
    // after the other members are gone.
    std::unique_lock<std::mutex> lock_;
    std::string where_;
    zip_file_t* file_ = nullptr;
    uint64_t size_ = 0;
    Bytes bytes_;
    // Only views bytes_, which must stay unchanged once this is set.
    std::optional<MemoryByteSource> decoded_;
};

}  // namespace

bool IsPackageUrl(std::string_view path) {
    return path.starts_with(kPackageUrlPrefix);
}

std::unique_ptr<BundleByteSource> OpenBundleByteSource(const std::string& path) {
    if (IsPackageUrl(path)) {
        std::string rest = path.substr(kPackageUrlPrefix.size());
        size_t bang = rest.find("!/");
        // The first "!/" splits package from entry, and neither side may be empty. "p.apk!/a/b"
        // has bang 5 and gives "p.apk" and "a/b"; "p.apk!/" is refused because 5 + 2 reaches its
        // size of 7.
        if (bang == std::string::npos || bang == 0 || bang + 2 >= rest.size())
            IoError("bad package URL " + path + " (expected jar:file://<package>!/<entry>)");
        return std::make_unique<PackageEntryByteSource>(rest.substr(0, bang),
                                                        rest.substr(bang + 2));
    }
    constexpr std::string_view kFile = "file://";
    if (path.starts_with(kFile)) return std::make_unique<FileByteSource>(path.substr(kFile.size()));
    return std::make_unique<FileByteSource>(path);
}

// The buffer is sized from Size() and filled by one exact read, so a short source throws instead
// of returning partial data. A package's mutex is released when the source goes out of scope on
// return.
Bytes ReadBundleSourceBytes(const std::string& path) {
    auto source = OpenBundleByteSource(path);
    Bytes out(static_cast<size_t>(source->Size()));
    source->Read(out.data(), out.size());
    return out;
}

// Waits for a live package reader on another thread to finish. Later opens simply fill the cache
// again.
void ClosePackageFiles() {
    std::lock_guard lock(PackageMutex());
    for (auto& [file, p] : Packages()) zip_discard(p.archive);
    Packages().clear();
}

}  // namespace plat::engine
