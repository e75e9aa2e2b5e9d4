/*
 * Writes the server list with its URL and ETag to one text file and reads it back. Save writes
 * what Serialize builds and Load passes the text to Parse, so both must agree on the layout.
 */
#include "versioning/KeptServerList.h"

#include "platform/engine/Files.h"
#include "versioning/DownloadConfig.h"

namespace Game {
namespace {
constexpr const char* kHeader = "kept-list 1\n";
}

std::string KeptServerList::Serialize() const {
    // Nothing is escaped: a line break in url or etag would shift Parse's split.
    return std::string(kHeader) + url + "\n" + etag + "\n" + text;
}

std::optional<KeptServerList> KeptServerList::Parse(const std::string& file) {
    const std::string header = kHeader;
    if (file.compare(0, header.size(), header) != 0) return std::nullopt;
    size_t urlEnd = file.find('\n', header.size());
    if (urlEnd == std::string::npos) return std::nullopt;
    size_t etagEnd = file.find('\n', urlEnd + 1);
    if (etagEnd == std::string::npos) return std::nullopt;
    KeptServerList k;
    // The header is 12 characters, so with url "u", etag "e" and text "ab" the breaks sit at 13
    // and 15, and the text runs from 16 to the end.
    k.url = file.substr(header.size(), urlEnd - header.size());
    k.etag = file.substr(urlEnd + 1, etagEnd - urlEnd - 1);
    k.text = file.substr(etagEnd + 1);
    if (k.url.empty() || k.etag.empty() || k.etag.find('\r') != std::string::npos)
        return std::nullopt;
    return k;
}

std::string KeptServerList::Path() {
    return DownloadConfig::downLoadPath() + "/serverlist.kept";
}

std::optional<KeptServerList> KeptServerList::Load() {
    std::string path = Path();
    if (!plat::engine::FileExists(path)) return std::nullopt;
    try {
        return Parse(plat::engine::ReadFileText(path));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool KeptServerList::Save(std::string* error) const {
    return plat::engine::WriteFileAtomic(Path(), Serialize(), error,
                                         plat::engine::Durability::Deferred);
}

}  // namespace Game
