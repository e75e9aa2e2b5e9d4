#include "versioning/ResourceList.h"

#include <algorithm>
#include <array>
#include <functional>

#include "platform/engine/Files.h"

namespace Game {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The line as it can be shown in one log line (CR and control bytes escaped).
std::string Shown(std::string_view line) {
    constexpr size_t kMax = 120;
    std::string out;
    for (char c : line.substr(0, kMax)) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\0')
            out += "\\0";
        else if (static_cast<unsigned char>(c) < 0x20)
            out += "\\x" + std::string(1, "0123456789abcdef"[(c >> 4) & 15]) +
                   "0123456789abcdef"[c & 15];
        else
            out.push_back(c);
    }
    if (line.size() > kMax) out += "...";
    return out;
}

// Files of the shell itself in the persistent directory, beside the content: the
// downloaded list, the desktop Java side's state (DesktopSide.java), the player's
// log and the engine's preference store. A list entry of that name would be
// written over them.
constexpr std::string_view kOwnFiles[] = {
    "version.txt",  "identity.json", "consent.json",    "analytics.jsonl",
    "desktop.json", "player.log",    "preferences.json",
};

std::string Folded(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Why `path` may not name a content file in the persistent directory, or empty.
std::string OwnFileClash(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The check removes such files as leftovers of an interrupted write.
    if (plat::engine::IsAtomicWriteTemporary(name)) return "path has the form of a temporary file";
    if (slash == std::string_view::npos) {
        const std::string folded = Folded(path);
        for (std::string_view own : kOwnFiles)
            if (folded == own) return "path names a file of the shell";
    }
    return {};
}

// The paths met so far, as views into the text: open addressing in one array, so a
// list of tens of thousands of lines costs no allocation per line. It grows with what
// is inserted, never ahead of it.
class SeenPaths {
public:
    // False when `path` (never empty) was inserted before.
    bool Insert(std::string_view path) {
        if (2 * (count_ + 1) > slots_.size()) Grow();
        if (!Place(slots_, path)) return false;
        ++count_;
        return true;
    }

private:
    static bool Place(std::vector<std::string_view>& slots, std::string_view path) {
        const size_t mask = slots.size() - 1;
        for (size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
            std::string_view& slot = slots[at];
            if (slot.empty()) {
                slot = path;
                return true;
            }
            if (slot == path) return false;
        }
    }
    void Grow() {
        std::vector<std::string_view> bigger(slots_.empty() ? 1024 : 2 * slots_.size());
        for (std::string_view path : slots_)
            if (!path.empty()) Place(bigger, path);
        slots_ = std::move(bigger);
    }

    std::vector<std::string_view> slots_;
    size_t count_ = 0;
};

}  // namespace

// 32 lowercase hexadecimal digits: the form the digest of a stored file is
// compared with. Anything else can never match, so every download would fail.
bool ResourceList::IsDigest(std::string_view md5) {
    static constexpr auto kHex = [] {
        std::array<bool, 256> table{};
        for (char c : std::string_view("0123456789abcdef")) table[static_cast<unsigned char>(c)] = true;
        return table;
    }();
    if (md5.size() != 32) return false;
    bool all = true;  // no early exit: the common case is a good digest
    for (char c : md5) all &= kHex[static_cast<unsigned char>(c)];
    return all;
}

ResourceList ResourceList::Parse(std::string_view text, Digest digest) {
    ResourceList list;
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    // A CR LF text cut short after its CR: that CR ends the last line.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Lists run to tens of thousands of lines and are read inside a frame: one
    // allocation per field kept, none per line besides. Room for the entries is made
    // ahead for what the text's size can hold ("p," + 32 digits + LF at least), up to a
    // bound: a text that turns out to be no list must not cost memory for one.
    constexpr size_t kShortestEntry = 35, kReservedAtMost = 1 << 16;
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    list.entries.reserve(std::min({lines, text.size() / kShortestEntry + 1, kReservedAtMost}));
    SeenPaths seen;
    size_t lineNo = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t lf = text.find('\n', start);
        std::string_view line =
            text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        start = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
        ++lineNo;
        if (line.empty()) continue;

        auto fail = [&](const std::string& why) {
            list.error = "resource list line " + std::to_string(lineNo) + ": " + why + ": \"" +
                         Shown(line) + "\"";
            list.errorLine = lineNo;
        };
        size_t comma = line.find(',');
        if (comma == std::string_view::npos) {
            fail("no comma");
            return list;
        }
        std::string_view path = line.substr(0, comma);
        std::string_view rest = line.substr(comma + 1);
        std::string_view second = rest.substr(0, rest.find(','));
        if (path == "version") {
            list.version = std::string(second);
            continue;
        }
        if (!plat::engine::IsSafeRelativePath(path)) {
            fail("unsafe path");
            return list;
        }
        if (std::string clash = OwnFileClash(path); !clash.empty()) {
            fail(clash);
            return list;
        }
        if (!seen.Insert(path)) {
            fail("repeated path");
            return list;
        }
        // A line cut at LF holds no LF; only CR can need cleaning. Publishers' tools
        // write digests in either case; the stored copies' digests are lowercase, so
        // the list's are folded to that form here, once.
        std::string md5;
        md5.reserve(second.size());
        for (char c : second) {
            if (c == '\r' && digest == Digest::Cleaned) continue;
            md5.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        if (!IsDigest(md5)) {
            fail("digest is not 32 hexadecimal digits");
            return list;
        }
        ResItem& item = list.entries.emplace_back();
        item.res_path.emplace(path);
        item.res_md5 = std::move(md5);
    }
    return list;
}

ResourceList ResourceList::ParseOrThrow(std::string_view text, Digest digest) {
    ResourceList list = Parse(text, digest);
    if (list.error) throw ResourceListError(*list.error, list.errorLine);
    return list;
}

std::string ResourceList::Write(std::string_view version,
                                const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = "version,";
    out += version;
    out += '\n';
    for (const auto& [path, md5] : entries) {
        out += path;
        out += ',';
        out += md5;
        out += '\n';
    }
    return out;
}

}  // namespace Game
