// The line format shared by every version list (server list "Version.txt", package
// list "VersionFile/Version.txt", downloaded list "version.txt", on-demand list
// "Level.txt"), with one reader and one writer.
//
// Reading: UTF-8 (a leading byte-order mark is skipped), cut at every LF; a CR is no
// separator and stays in its line. Zero-length lines are skipped. Other lines are cut at
// every comma (no quoting or trimming) and need at least two fields; fields after the
// second are ignored. A line whose first field is exactly "version" gives the list's
// version (its second field, unchanged, CR included); the last such line wins. Every
// other line is an entry: res_path = field 1 (never cleaned), res_md5 = field 2 (CR and
// LF removed unless Digest::Unchanged; hexadecimal letters of either case, lowercased
// here). Entries keep the text's order.
//
// A CR at the very end of the text (a CR LF text cut after its CR) ends the last line.
//
// Refused, with an error that names the line (1-based, counting every LF-cut line):
// a line without a comma, a path that could leave the persistent directory (absolute,
// "..", backslash, NUL, empty segment: plat::engine::IsSafeRelativePath), a path that
// names one of the shell's own files in the persistent directory ("version.txt", the
// Java side's state files, the player's log, the preference store; any letter case)
// or has the form of a temporary file of an atomic write, a path that an earlier line
// already named, and a digest that is not 32 hexadecimal digits (such a digest can
// never match a stored file). Reading stops there; the entries and version read
// before the bad line stay in the result, so a caller may keep them, but a caller must
// end its step on an error.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "versioning/ResItem.h"

namespace Game {

class ResourceListError : public std::runtime_error {
public:
    ResourceListError(const std::string& message, size_t line)
        : std::runtime_error(message), line_(line) {}
    size_t line() const { return line_; }

private:
    size_t line_;
};

struct ResourceList {
    enum class Digest { Cleaned, Unchanged };

    std::optional<std::string> version;  // absent when the text has no version line
    std::vector<ResItem> entries;        // res_path and res_md5 set, res_url absent
    std::optional<std::string> error;    // the first refused line, e.g. "resource list line 3: ..."
    size_t errorLine = 0;                // its number, 0 when none

    bool ok() const { return !error.has_value(); }

    static ResourceList Parse(std::string_view text, Digest digest = Digest::Cleaned);
    // 32 lowercase hexadecimal digits: the form a digest has once read (a list may
    // give it in either case).
    static bool IsDigest(std::string_view md5);
    // As Parse, but throws ResourceListError at the first refused line.
    static ResourceList ParseOrThrow(std::string_view text, Digest digest = Digest::Cleaned);

    // The downloaded list's exact written form: "version," + version + LF, then
    // path + "," + digest + LF per entry in the given order; nothing after the last LF.
    static std::string Write(std::string_view version,
                             const std::vector<std::pair<std::string, std::string>>& entries);
    template <typename Map>  // any map of path -> digest that enumerates in order
    static std::string WriteMap(std::string_view version, const Map& entries) {
        std::vector<std::pair<std::string, std::string>> list;
        for (const auto& [path, md5] : entries) list.emplace_back(path, md5);
        return Write(version, list);
    }
};

}  // namespace Game
