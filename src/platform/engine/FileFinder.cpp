#include "platform/engine/FileFinder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat::engine {

namespace {
// Bounded, so a list over thousands of folders cannot run out of descriptors.
constexpr size_t kMaxOpen = 128;
}  // namespace

FileFinder::FileFinder(std::string root) : root_(std::move(root)) {}

FileFinder::~FileFinder() { CloseAll(); }

bool FileFinder::Exists(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string_view folder =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    const int fd = Folder(folder);
    if (fd < 0) return false;
    struct stat st {};
    return ::fstatat(fd, path.c_str() + (slash == std::string::npos ? 0 : slash + 1), &st, 0) == 0 &&
           S_ISREG(st.st_mode);
}

int FileFinder::Folder(std::string_view folder) {
    if (auto it = folders_.find(folder); it != folders_.end()) return it->second;
    if (folders_.size() >= kMaxOpen) CloseAll();
    std::string full = root_;
    if (!folder.empty()) full.append("/").append(folder);
    // O_PATH: only lookups through it, so a folder that may be searched but not
    // listed serves as it does for a plain stat.
    const int fd = ::open(full.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    folders_.emplace(std::string(folder), fd);
    return fd;
}

void FileFinder::CloseAll() {
    for (auto& [folder, fd] : folders_)
        if (fd >= 0) ::close(fd);
    folders_.clear();
}

}  // namespace plat::engine
