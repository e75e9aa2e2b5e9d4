#include "versioning/ResourceList.h"

#include <unordered_set>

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

}  // namespace

ResourceList ResourceList::Parse(std::string_view text, Digest digest) {
    ResourceList list;
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    std::unordered_set<std::string> seen;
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
        std::string_view first = line.substr(0, comma);
        std::string_view rest = line.substr(comma + 1);
        std::string_view second = rest.substr(0, rest.find(','));
        if (first == "version") {
            list.version = std::string(second);
            continue;
        }
        std::string path(first);
        if (!plat::engine::IsSafeRelativePath(path)) {
            fail("unsafe path");
            return list;
        }
        if (!seen.insert(path).second) {
            fail("repeated path");
            return list;
        }
        std::string md5;
        if (digest == Digest::Cleaned) {
            for (char c : second)
                if (c != '\r' && c != '\n') md5.push_back(c);
        } else {
            md5 = std::string(second);
        }
        ResItem item;
        item.res_path = std::move(path);
        item.res_md5 = std::move(md5);
        list.entries.push_back(std::move(item));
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
