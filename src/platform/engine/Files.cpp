#include "platform/engine/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace plat::engine {

namespace fs = std::filesystem;

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read file: " + path);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read file: " + path);
    return bytes;
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read file: " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read file: " + path);
    return text;
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

namespace {

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

std::string Errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const void* data, size_t size, std::string* error) {
    if (path.empty()) return Fail(error, "empty path");
    fs::path target(path);
    fs::path dir = target.parent_path();
    if (target.filename().empty()) return Fail(error, "not a file path: " + path);
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return Fail(error, "cannot create directory " + dir.string() + ": " + ec.message());
    }
    std::string tmp = (dir.empty() ? fs::path(".") : dir).string() + "/" +
                      target.filename().string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return Fail(error, Errno("cannot create temporary file", tmp));
    auto abandon = [&](std::string reason) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Fail(error, std::move(reason));
    };
    // mkstemp makes the file private; these are ordinary data files.
    ::fchmod(fd, 0644);
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(Errno("cannot write", tmp));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(Errno("cannot flush", tmp));
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return Fail(error, Errno("cannot close", tmp));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string reason = Errno("cannot rename temporary file over", path);
        ::unlink(tmp.c_str());
        return Fail(error, reason);
    }
    // Make the rename itself durable; failing here does not undo a completed write.
    int dfd =
        ::open((dir.empty() ? std::string(".") : dir.string()).c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool IsSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t slash = path.find('/', start);
        std::string_view seg = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        for (char ch : seg)
            if (ch == '\\' || ch == '\0') return false;
        // "C:" or "C:x": a drive, which would leave the root on Windows-style hosts.
        if (first && seg.size() >= 2 && seg[1] == ':' &&
            std::isalpha(static_cast<unsigned char>(seg[0])))
            return false;
        first = false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace plat::engine
