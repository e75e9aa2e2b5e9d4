/*
 * Hashes a whole file with MD5 in constant memory: read() fills one heap buffer, each filled part
 * goes into a running Md5, and a small owner closes the descriptor on every way out, exceptions
 * included.
 */
#include "platform/engine/Crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace plat::engine {

namespace {

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void ThrowFileError(const char* what, const std::string& path, int err) {
    throw std::runtime_error(std::string(what) + " '" + path + "': " + std::strerror(err));
}

}  // namespace

Md5Digest Md5File(const std::string& path) {
    constexpr size_t kBlock = size_t{1} << 20;
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) ThrowFileError("cannot open", path, errno);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlock]);
    Md5 md5;
    for (;;) {
        ssize_t n = ::read(file.get(), buffer.get(), kBlock);
        if (n < 0) {
            // A signal broke in before any byte was read, so the same read is tried again and the
            // digest loses nothing.
            if (errno == EINTR) continue;
            ThrowFileError("cannot read", path, errno);
        }
        // Zero means end of file; an empty file gets here at once and yields the MD5 of no bytes.
        if (n == 0) break;
        md5.Update(buffer.get(), static_cast<size_t>(n));
    }
    return md5.Final();
}

}  // namespace plat::engine
