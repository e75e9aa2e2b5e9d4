// The last steps of a content-file download, shared by the update download
// and the on-demand downloader: the digest the received bytes are checked
// with, and their storing in the persistent directory.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/engine/Files.h"

namespace plat::http {
class WebRequest;
}

namespace Game {

class DownloadedFile {
public:
    DownloadedFile() = delete;

    // MD5 of the received bytes as 32 lowercase hex digits, the form the
    // resource lists give.
    static std::string Md5Hex(const std::vector<uint8_t>& bytes);
    // The same for a finished request's body: the digest the transport computed while
    // the bytes arrived when there is one (DownloadMgr asks for it), else computed here.
    static std::string Md5Hex(const plat::http::WebRequest& request);

    // Writes the bytes to `path` (temporary file in the same directory, then
    // rename). When that fails: one error line "write download file to disk
    // exception <why>", false, and no partial file under `path`. Deferred: no flush
    // (see plat::engine::Durability); the caller runs SyncFiles over it before it
    // records the file as good anywhere that is trusted without a digest.
    static bool Store(const std::string& path, const std::vector<uint8_t>& bytes,
                      plat::engine::Durability durability = plat::engine::Durability::Synced);

    // Removes the temporary files of interrupted writes (plat::engine::
    // IsAtomicWriteTemporary) anywhere below `dir`, one information line each; other
    // files, and what cannot be removed, stay. Returns how many went.
    static size_t RemoveStaleTemporaries(const std::string& dir);
};

}  // namespace Game
