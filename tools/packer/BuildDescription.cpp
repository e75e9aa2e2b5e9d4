#include "packer/BuildDescription.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "packer/PackErrors.h"
#include "packer/Packer.h"
#include "platform/engine/Asset.h"
#include "platform/engine/Files.h"

namespace packer {
namespace {

using Json = nlohmann::ordered_json;

// Being noreturn, it lets callers carry on after a check as if it held, for example by
// dereferencing an iterator just compared with end().
[[noreturn]] void Fail(const std::string& what) {
    throw PackError(what);
}

std::string Quote(const std::string& s) {
    return "\"" + s + "\"";
}

// Source suffixes of the described kinds; the asset path drops ".json".
struct Suffix {
    const char* suffix;
    SourceType type;
};
// No entry here is the ending of another, so at most one can match a source and their order does
// not matter. Keep that true when adding a kind, since ReadAsset's loop does not stop at a match
// and the last one would win.
constexpr Suffix kSuffixes[] = {
    {".prefab.json", SourceType::Prefab},
    {".fbx.json", SourceType::Model},
    {".spriteatlas.json", SourceType::Atlas},
    {".unity.json", SourceType::Scene},
};

std::optional<SourceType> ParseType(const std::string& s) {
    if (s == "text") return SourceType::Text;
    if (s == "prefab") return SourceType::Prefab;
    if (s == "model") return SourceType::Model;
    if (s == "atlas") return SourceType::Atlas;
    if (s == "scene") return SourceType::Scene;
    if (s == "module") return SourceType::Module;
    return std::nullopt;
}

// Accepts digits in groups parted by single dots: "7" and "1.0.3" pass, while "", ".1", "1." and
// "1..2" do not. The number of groups and their size are not limited.
bool IsVersion(const std::string& v) {
    if (v.empty() || v.front() == '.' || v.back() == '.') return false;
    char prev = '.';
    for (char c : v) {
        if (c == '.' && prev == '.') return false;
        if (c != '.' && (c < '0' || c > '9')) return false;
        prev = c;
    }
    return true;
}

// Refuses unknown entries so that a misspelt optional one, such as "dependancies", is reported
// rather than silently ignored. Callers make sure first that obj is an object. A new entry in the
// format must also be added to the caller's allowed set.
void CheckKeys(const Json& obj, const std::set<std::string>& allowed, const std::string& where) {
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (!allowed.count(it.key())) Fail(where + ": unknown entry " + Quote(it.key()));
}

// An empty text is accepted here; rules about the content are left to the caller.
std::string GetString(const Json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) Fail(where + ": " + Quote(key) + " is missing");
    if (!it->is_string()) Fail(where + ": " + Quote(key) + " must be a text");
    return it->get<std::string>();
}

// A relative path below the source folder (no "..", no absolute path).
void CheckSourcePath(const std::string& source, const std::string& where) {
    if (!plat::engine::IsSafeRelativePath(source))
        Fail(where + ": source " + Quote(source) +
             " must be a relative path inside the source folder");
}

const std::set<std::string> kReservedFirstSegments = {"android", "level"};
// Compared with the whole file name, so only a top-level "version.txt" is refused and
// "data/version.txt" is allowed. Entries must be lower case, like the names they are compared
// with.
const std::set<std::string> kReservedFiles = {"version.txt", "level.txt", "preferences.json"};

void CheckNames(const std::vector<AssetSpec>& assets) {
    std::map<std::string, const AssetSpec*> files;  // lower-case file name -> asset
    for (auto& a : assets) {
        std::string file = plat::engine::BundleFileName(a.path);
        // Without a slash, find gives npos and substr takes the whole name.
        std::string first = file.substr(0, file.find('/'));
        if (kReservedFirstSegments.count(first))
            Fail("asset " + Quote(a.path) + ": " + Quote(first) +
                 " is reserved for the manifest bundles");
        if (kReservedFiles.count(file))
            Fail("asset " + Quote(a.path) + ": the file name " + Quote(file) +
                 " is reserved for the version lists and settings");
        // When the name is taken, emplace keeps the old entry, so the iterator leads to the
        // earlier asset and the message can name both. The stored pointers stay valid because the
        // vector is not changed here.
        auto [it, fresh] = files.emplace(file, &a);
        if (!fresh)
            Fail("assets " + Quote(it->second->path) + " and " + Quote(a.path) +
                 " would share the bundle file " + Quote(file));
    }
    for (auto& [file, asset] : files) {
        // Looks up each parent folder of the name: for "a/b.txt/c.txt" these are "a" and
        // "a/b.txt". If one of them is itself a bundle file, the two could not exist side by side
        // on disk.
        for (size_t slash = file.find('/'); slash != std::string::npos;
             slash = file.find('/', slash + 1)) {
            auto hit = files.find(file.substr(0, slash));
            if (hit != files.end())
                Fail("asset " + Quote(hit->second->path) + " is a file, but asset " +
                     Quote(asset->path) + " needs it to be a folder");
        }
    }
}

// Translates dependency paths into indices, then searches that graph for cycles. Paths must match
// exactly, including case. It relies on CheckNames having run, because a repeated path would leave
// only its first asset in the index.
void CheckDependencies(const std::vector<AssetSpec>& assets) {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < assets.size(); ++i) index.emplace(assets[i].path, i);
    std::vector<std::vector<size_t>> edges(assets.size());
    for (size_t i = 0; i < assets.size(); ++i) {
        std::set<std::string> seen;
        for (auto& d : assets[i].dependencies) {
            if (!seen.insert(d).second)
                Fail("asset " + Quote(assets[i].path) + " lists the dependency " + Quote(d) +
                     " twice");
            auto it = index.find(d);
            if (it == index.end()) {
                // Compares bundle file names instead of paths, so a dependency that differs from
                // an asset only in case gets a hint with the right spelling.
                std::string hint;
                for (auto& a : assets)
                    if (plat::engine::BundleFileName(a.path) == plat::engine::BundleFileName(d))
                        hint = " (did you mean " + Quote(a.path) + "?)";
                Fail("asset " + Quote(assets[i].path) + " depends on " + Quote(d) +
                     ", which is not in the build" + hint);
            }
            edges[i].push_back(it->second);
        }
    }
    // Depth-first search without recursion; a grey node met again closes a cycle.
    enum : uint8_t { White, Grey, Black };
    std::vector<uint8_t> colour(assets.size(), White);
    for (size_t start = 0; start < assets.size(); ++start) {
        if (colour[start] != White) continue;
        // The stack is the path from start to the current node, and each element remembers which
        // edge to follow next. Grey nodes are the ones on it. Keeping it on the heap lets long
        // dependency chains go deep without exhausting the call stack.
        std::vector<std::pair<size_t, size_t>> stack{{start, 0}};  // node, next edge
        colour[start] = Grey;
        while (!stack.empty()) {
            // These references point into the stack, so they must not be used after the pop_back
            // or emplace_back below.
            auto& [node, next] = stack.back();
            // All edges are followed, so no cycle runs through this node. Black nodes are not
            // entered again, which keeps the search linear in nodes and edges.
            if (next == edges[node].size()) {
                colour[node] = Black;
                stack.pop_back();
                continue;
            }
            size_t to = edges[node][next++];
            if (colour[to] == Grey) {
                std::string cycle;
                bool on = false;
                // Skips the part of the path that only leads to the cycle. With A, B, C on the
                // stack and C depending on B, the message reads "B -> C -> B".
                for (auto& [n, e] : stack) {
                    if (n == to) on = true;
                    if (on) cycle += assets[n].path + " -> ";
                }
                Fail("dependency cycle: " + cycle + assets[to].path);
            }
            if (colour[to] == White) {
                colour[to] = Grey;
                stack.emplace_back(to, 0);
            }
        }
    }
}

AssetSpec ReadAsset(const Json& j, size_t i) {
    std::string where = std::string(kBuildFileName) + ": assets[" + std::to_string(i) + "]";
    if (!j.is_object()) Fail(where + " must be an object");
    CheckKeys(j, {"source", "path", "type", "dependencies"}, where);
    AssetSpec a;
    a.source = GetString(j, "source", where);
    CheckSourcePath(a.source, where);
    std::optional<SourceType> type;
    std::string derived = a.source;
    for (auto& s : kSuffixes) {
        std::string_view suffix = s.suffix;
        if (a.source.size() > suffix.size() && a.source.ends_with(suffix)) {
            type = s.type;
            derived = a.source.substr(0, a.source.size() - 5);  // drop ".json"
        }
    }
    if (a.source.ends_with(".lua")) type = SourceType::Module;
    if (j.contains("type")) {
        type = ParseType(GetString(j, "type", where));
        if (!type) Fail(where + ": type must be one of text, prefab, model, atlas, scene, module");
        // A described kind drops ".json" from its source name; text keeps the name.
        derived = *type != SourceType::Text && a.source.ends_with(".json")
                      ? a.source.substr(0, a.source.size() - 5)
                      : a.source;
    }
    // A module's image goes where the shell looks for it: hot/Game.lua -> appres/hybrid/Game.dll.bytes.
    if (type == SourceType::Module)
        derived = kModuleFolder + std::filesystem::path(a.source).stem().string() + ".dll.bytes";
    a.type = type.value_or(SourceType::Text);
    a.path = j.contains("path") ? GetString(j, "path", where) : derived;
    if (auto problem = BundleNameProblem(a.path))
        Fail(where + ": asset path " + Quote(a.path) + " cannot be a bundle name: " + *problem);
    if (j.contains("dependencies")) {
        auto& deps = j["dependencies"];
        if (!deps.is_array()) Fail(where + ": dependencies must be a list of asset paths");
        for (auto& d : deps) {
            if (!d.is_string()) Fail(where + ": dependencies must be a list of asset paths");
            a.dependencies.push_back(d.get<std::string>());
        }
    }
    return a;
}

}  // namespace

const char* ToString(SourceType type) {
    switch (type) {
        case SourceType::Text:
            return "text";
        case SourceType::Prefab:
            return "prefab";
        case SourceType::Model:
            return "model";
        case SourceType::Atlas:
            return "atlas";
        case SourceType::Scene:
            return "scene";
        case SourceType::Module:
            return "module";
    }
    return "?";
}

// Returns the first problem as a phrase to follow "cannot be a bundle name: ", or nullopt if the
// path will do. The character check comes early, so the later steps deal with plain ASCII only.
std::optional<std::string> BundleNameProblem(const std::string& path) {
    if (path.empty()) return "it is empty";
    if (path.size() > 1024) return "it is longer than 1024 characters";
    // Unsigned, so that a byte above 0x7F prints as 0xc3 and not as a negative number widened to
    // 0xffffffc3.
    for (unsigned char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == '@' || c == '~';
        if (!ok) {
            std::ostringstream os;
            if (c >= 0x21 && c < 0x7F)
                os << "the character '" << c << "' is not allowed";
            else
                os << "the byte 0x" << std::hex << int(c) << " is not allowed";
            os << " (letters, digits and / . _ - + @ ~ only: the name is a file name, a URL part "
                  "and a list field)";
            return os.str();
        }
    }
    if (path.front() == '/') return "it must be relative";
    std::string_view rest = path;
    // Takes one segment per round. A trailing slash, as in "a/", leaves an empty rest and is
    // refused like the double slash in "a//b".
    while (true) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (seg.empty()) return "it has an empty folder name";
        if (seg == "." || seg == "..") return "it has a \".\" or \"..\" folder";
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot inside a folder name does not count: in "v1.2/readme" the last dot lies before the
    // last slash.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "it has no extension (the asset name is what lies before the last \".\")";
    // Index where the file name starts. In "ui/.png" both stem and dot are 3, so nothing is left
    // for the asset name.
    size_t stem = slash == std::string::npos ? 0 : slash + 1;
    if (dot == stem) return "its asset name (before the last \".\") is empty";
    if (dot + 1 == path.size()) return "its extension is empty";
    return std::nullopt;
}

BuildDescription ReadBuildDescription(const std::filesystem::path& sourceDir) {
    auto file = sourceDir / kBuildFileName;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PackError(file.string(), "cannot read the build description: " + SystemError());
    // The whole text is kept because FailJson needs it to turn the parser's byte offset into a
    // line and column.
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    Json j;
    try {
        j = Json::parse(source);
    } catch (const nlohmann::json::exception& e) {
        FailJson(file, source, e);
    }
    const std::string where = kBuildFileName;
    if (!j.is_object()) Fail(where + " must hold an object");
    CheckKeys(j, {"version", "build", "key", "assets"}, where);

    BuildDescription d;
    d.version = GetString(j, "version", where);
    if (!IsVersion(d.version))
        Fail(where + ": version " + Quote(d.version) + " must be dotted numbers such as 1.0.3");
    d.build = GetString(j, "build", where);
    if (d.build != kPackagedBuild && d.build != kOnDemandBuild)
        Fail(where + ": build must be " + Quote(kPackagedBuild) + " (packaged) or " +
             Quote(kOnDemandBuild) + " (on demand), not " + Quote(d.build));
    if (j.contains("key")) {
        auto& k = j["key"];
        // Exactly one of the two entries is allowed. "key" may also be absent, which leaves both
        // fields of d.key unset.
        if (!k.is_object() || k.size() != 1 || !(k.contains("settings") || k.contains("file")))
            Fail(where +
                 ": key must be {\"settings\": <settings file>} or {\"file\": <key file>}"
                 " (never the key itself)");
        if (k.contains("settings"))
            d.key.settings = sourceDir / GetString(k, "settings", where + ": key");
        if (k.contains("file")) d.key.file = sourceDir / GetString(k, "file", where + ": key");
    }
    auto it = j.find("assets");
    if (it == j.end() || !it->is_array()) Fail(where + ": assets must be a list");
    for (size_t i = 0; i < it->size(); ++i) d.assets.push_back(ReadAsset((*it)[i], i));
    CheckNames(d.assets);
    CheckDependencies(d.assets);
    return d;
}

}  // namespace packer
