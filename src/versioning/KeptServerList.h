// The server list of the last launch, kept in the persistent directory with the URL it
// came from and its validator (ETag), so the next launch can ask "If-None-Match" and,
// on a 304, use the kept copy instead of fetching the whole list again. The kept copy
// goes through the same signature check as a fetched one.
#pragma once
#include <optional>
#include <string>

namespace Game {

struct KeptServerList {
    std::string url;
    std::string etag;
    std::string text;

    // "kept-list 1\n<url>\n<etag>\n" then the list's bytes: one file, written at once,
    // so the validator never belongs to another copy.
    std::string Serialize() const;
    // nullopt for anything else (no file, another format, a URL or validator with a
    // line break).
    static std::optional<KeptServerList> Parse(const std::string& file);

    // The file beside the downloaded list.
    static std::string Path();
    static std::optional<KeptServerList> Load();
    // False (and the reason) when it could not be written; the launch goes on without.
    bool Save(std::string* error) const;
};

}  // namespace Game
