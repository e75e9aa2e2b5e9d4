// The last steps of a content-file download, shared by the update download
// and the on-demand downloader: the digest the received bytes are checked
// with, and their storing in the persistent directory.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/engine/Files.h"
#include "platform/http/PartialFiles.h"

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

    // The error line of a content file that could not be stored (the update, the
    // on-demand downloader and the list writes log it alike):
    // "write download file to disk exception <why>".
    static std::string StoreFailureLine(const std::string& why);

    // Writes the bytes to `path` (temporary file in the same directory, then
    // rename). When that fails: one error line StoreFailureLine(<why>), false, and
    // no partial file under `path`. Deferred: no flush (see plat::engine::Durability);
    // the caller runs SyncFiles over it before it records the file as good anywhere
    // that is trusted without a digest.
    static bool Store(const std::string& path, const std::vector<uint8_t>& bytes,
                      plat::engine::Durability durability = plat::engine::Durability::Synced);

    // A partial download kept beside its target to be resumed, and what interrupted
    // runs may have left below a directory (see plat::http::FindLeftovers).
    using Partial = plat::http::PartialDownload;
    using Leftovers = plat::http::Leftovers;
    // Removes the temporaries of atomic writes FindLeftovers listed, one information line each; what is gone already (its
    // write ended meanwhile) or cannot be removed is passed over. Returns how many went.
    // Run it where no write of this process is half done (the main thread, between
    // frames' work: its own writes complete within their call).
    static size_t RemoveTemporaries(const std::vector<std::string>& temporaries);

    // Removes a partial download and its meta file, one information line, unless a
    // transfer holds it (it is locked while written): then it stays. True when it went.
    static bool RemovePartial(const Partial& partial);

    // Partial downloads none of the update lists names (the on-demand downloader's,
    // whose list comes later): the first check leaves them here for that list to judge.
    // Main thread.
    static void KeepUnclaimedPartials(std::vector<Partial> partials);
    // Removes each kept partial whose target `listedDigest` names with another digest
    // (RemovePartial), and forgets every one it names. Returns how many went. Main thread.
    static size_t SweepUnclaimedPartials(
        const std::function<const std::string*(const std::string& target)>& listedDigest);
};

}  // namespace Game
