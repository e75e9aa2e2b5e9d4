/*
 * Works out what an update will cost and whether the device has room for it. FetchListSizes brings
 * the text of the sizes file, UsableSizes turns it into a ListSizes unless it was refused,
 * UpdateBytes sums the entries still to be fetched, and RoomProblem sets that sum against the free
 * space. Sizes that are absent or unusable travel on as nullopt, which means "unknown" and not
 * zero. Nothing is kept between calls.
 */
#include "versioning/UpdateCost.h"

#include <charconv>
#include <cstdio>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/http/WebRequest.h"

namespace Game {

namespace {
constexpr const char* kSizesSuffix = ".sizes";
}

std::optional<ListSizes> ListSizes::Parse(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<ListSizes> {
        if (error) *error = why;
        return std::nullopt;
    };
    ListSizes out;
    size_t start = 0, lineNo = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Without a final newline, end is text.size(), so start lands one past it and the loop
        // still ends.
        start = end + 1;
        // Counted before blank lines are skipped, so error messages give the line's real position
        // in the text.
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // Splitting at the last comma lets a path hold commas itself: "a,b.png,120" gives the key
        // "a,b.png" and the value "120".
        size_t comma = line.rfind(',');
        if (comma == std::string::npos || comma == 0)
            return fail("line " + std::to_string(lineNo) + " is no \"<path>,<bytes>\"");
        std::string key = line.substr(0, comma), value = line.substr(comma + 1);
        if (first) {
            if (key != "version" || value.empty())
                return fail("line 1 is no \"version,<version>\"");
            out.version = value;
            first = false;
            continue;
        }
        uint64_t n = 0;
        auto [end_, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // from_chars stops at the first non-digit without an error, so "12kB" is caught only by
        // the end_ comparison; ec catches a number too large for 64 bits.
        if (value.empty() || ec != std::errc() || end_ != value.data() + value.size())
            return fail("line " + std::to_string(lineNo) + ": the size \"" + value +
                        "\" is no whole number of bytes");
        if (!out.bytes.emplace(key, n).second)
            return fail("line " + std::to_string(lineNo) + ": " + key + " is named twice");
    }
    // Still true when the text held nothing but blank lines; a version line alone passes, with an
    // empty table.
    if (first) return fail("it is empty");
    return out;
}

std::optional<uint64_t> UpdateBytes(const ListSizes& sizes, const std::optional<std::string>& version,
                                    const std::vector<ResItem>& entries, size_t from) {
    if (!version || sizes.version != *version) return std::nullopt;
    uint64_t total = 0;
    // With `from` at or past the end the total is 0, not nullopt: nothing is left to fetch.
    for (size_t i = from; i < entries.size(); ++i) {
        auto it = entries[i].res_path ? sizes.bytes.find(*entries[i].res_path) : sizes.bytes.end();
        // One unknown size voids the whole total, since a partial sum would understate the need.
        if (it == sizes.bytes.end()) return std::nullopt;
        total += it->second;
    }
    return total;
}

std::string FormatMegabytes(uint64_t bytes, bool up) {
    char buf[32];
    auto scaled = [&](uint64_t unit, uint64_t tenths) {
        // In `tenths` of the unit (10: one decimal), rounded the asked way.
        uint64_t d = unit / tenths;
        // Adding d - 1 before the integer division rounds up: 312,000,001 bytes give 313 MB up,
        // 312 MB down.
        return up ? (bytes + d - 1) / d : bytes / d;
    };
    if (bytes < 1'000'000) {
        std::snprintf(buf, sizeof buf, "%llu kB", static_cast<unsigned long long>(scaled(1000, 1)));
    } else if (bytes < 10'000'000) {
        // t counts tenths of a megabyte: 2,340,000 bytes give 24 rounded up, printed "2.4 MB", and
        // 23 rounded down, "2.3 MB".
        uint64_t t = scaled(1'000'000, 10);
        std::snprintf(buf, sizeof buf, "%llu.%llu MB", static_cast<unsigned long long>(t / 10),
                      static_cast<unsigned long long>(t % 10));
    } else {
        std::snprintf(buf, sizeof buf, "%llu MB", static_cast<unsigned long long>(scaled(1'000'000, 1)));
    }
    return buf;
}

std::optional<std::string> RoomProblem(uint64_t needed, std::optional<uint64_t> freeBytes,
                                       uint64_t reserve) {
    if (!freeBytes) return std::nullopt;
    // The first test keeps the unsigned subtraction from wrapping to a huge value when less than
    // the reserve is free. An exact fit passes.
    if (*freeBytes >= reserve && *freeBytes - reserve >= needed) return std::nullopt;
    return "the update needs " + FormatMegabytes(needed, true) + ", " +
           FormatMegabytes(*freeBytes, false) + " are free (" + FormatMegabytes(reserve, true) +
           " stay in reserve)";
}

std::string SizesUrlOf(const std::string& listUrl) {
    return listUrl + kSizesSuffix;
}

// The URL is taken by value so that the coroutine frame owns it across the co_await.
plat::engine::FrameTask FetchListSizes(std::string sizesUrl,
                                       std::function<void(std::optional<std::string>)> done) {
    auto request = plat::http::WebRequest::Get(sizesUrl);
    request->SetMaxBodyBytes(GameDefine::MaxListBytes());
    co_await request->SendWebRequest();
    if (request->result() != plat::http::WebRequest::Result::Success ||
        request->responseCode() >= 400) {
        Debug::Log("no sizes beside the list (" + sizesUrl + ": " + request->error() +
                   "): the download's total grows as its answers come");
        request->Dispose();
        done(std::nullopt);
        co_return;
    }
    // The text is taken out before Dispose, and `done` runs last, when the request is already
    // released.
    std::string text = request->text();
    request->Dispose();
    done(std::move(text));
}

std::optional<ListSizes> UsableSizes(const std::string& sizesUrl, const std::string& text,
                                     const std::optional<std::string>& refusal) {
    if (refusal) {
        Debug::LogError(*refusal);
        return std::nullopt;
    }
    std::string error;
    auto sizes = ListSizes::Parse(text, &error);
    if (!sizes) Debug::LogError(sizesUrl + ": " + error + "; the sizes are not used");
    return sizes;
}

}  // namespace Game
