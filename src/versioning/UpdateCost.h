// What an update costs before it starts: the sizes file the packer writes beside
// a content list ("<list>.sizes": "version,<version>", then "<path>,<bytes>" per
// listed file), the bytes a download will fetch, and whether the persistent
// folder has room for them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/engine/FrameTask.h"
#include "versioning/ResItem.h"

namespace Game {

struct ListSizes {
    std::string version;
    std::unordered_map<std::string, uint64_t> bytes;  // by listed path

    // nullopt and the reason in `error` for a text that is no sizes file (no
    // version line first, a line without a size, a size that is no whole number,
    // a path named twice).
    static std::optional<ListSizes> Parse(const std::string& text, std::string* error);
};

// Bytes of entries [from, end) of `entries`, when `sizes` is of `version` and
// names every one of them; nullopt otherwise (the total then grows as answers come).
std::optional<uint64_t> UpdateBytes(const ListSizes& sizes, const std::optional<std::string>& version,
                                    const std::vector<ResItem>& entries, size_t from);

// The cause when `needed` bytes do not fit into `freeBytes` less `reserve`:
// "the update needs 312 MB, 120 MB are free (64 MB stay in reserve)"; nullopt
// when they fit or the free space is unknown.
std::optional<std::string> RoomProblem(uint64_t needed, std::optional<uint64_t> freeBytes,
                                       uint64_t reserve);

// "312 MB" (decimal megabytes; one decimal below 10 MB, bytes below 1 MB in kB).
// `up`: round up (what is needed), else down (what is there).
std::string FormatMegabytes(uint64_t bytes, bool up);

// "<listUrl>.sizes".
std::string SizesUrlOf(const std::string& listUrl);

// Frame task: fetches the sizes file at `sizesUrl`. Calls `done` exactly once on the
// main thread with its text, or nullopt when there is none (one log line; an update
// without sizes still runs). Destroying the host ends it without a call.
plat::engine::FrameTask FetchListSizes(std::string sizesUrl,
                                       std::function<void(std::optional<std::string>)> done);

// The sizes of `text` once its signature check gave `refusal` (with a list key in the
// build the sizes count only when signed like the list): nullopt, with one error line,
// for a refused or malformed file.
std::optional<ListSizes> UsableSizes(const std::string& sizesUrl, const std::string& text,
                                     const std::optional<std::string>& refusal);

}  // namespace Game
