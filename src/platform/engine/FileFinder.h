// A fast look-up of many stored files below one root (the persistent copies a
// resource list names), for the version check that asks about thousands of paths.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plat::engine {

// Tells whether relative paths below a root are regular files. Each folder is opened
// once and each file looked up by its name alone, so the root's path is not walked
// again for every entry of a large list, and a folder that is not there costs one
// look for all of its files (a first launch has none). Holds at most a bounded number
// of folders open. One thread at a time; what changes on disk after a folder was
// opened is seen, a folder made after its first look is not.
class FileFinder {
public:
    explicit FileFinder(std::string root);
    ~FileFinder();
    FileFinder(const FileFinder&) = delete;
    FileFinder& operator=(const FileFinder&) = delete;

    // `path`: relative, "/" between folders (a list path).
    bool Exists(const std::string& path);

private:
    int Folder(std::string_view folder);
    void CloseAll();

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::string root_;
    std::unordered_map<std::string, int, Hash, std::equal_to<>> folders_;  // -1: not there
};

}  // namespace plat::engine
