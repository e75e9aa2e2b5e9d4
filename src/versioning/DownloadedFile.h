// The last steps of a content-file download, shared by the update download
// and the on-demand downloader: the digest the received bytes are checked
// with, and their storing in the persistent directory.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Game {

class DownloadedFile {
public:
    DownloadedFile() = delete;

    // MD5 of the received bytes as 32 lowercase hex digits, the form the
    // resource lists give.
    static std::string Md5Hex(const std::vector<uint8_t>& bytes);

    // Writes the bytes to `path` (temporary file in the same directory, then
    // rename). When that fails: one error line "write download file to disk
    // exception <why>", false, and no partial file under `path`.
    static bool Store(const std::string& path, const std::vector<uint8_t>& bytes);
};

}  // namespace Game
