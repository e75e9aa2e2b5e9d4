/*
 * Collects asset descriptions in memory and writes them out as a folder of source files plus the
 * build.json that lists them. Each typed method turns its input into file content at once and
 * passes it on as an entry, and one entry is kept per asset path. The setters change the same
 * in-memory state and return the object, so calls can be chained. The disk is touched only by
 * Write, which leaves the state as it was, so a folder can be written, changed and written again.
 */
#include "packer/SourceFolder.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <variant>

#include "packer/Packer.h"

namespace packer {
namespace {

using Json = nlohmann::ordered_json;

// Calls itself for the children and leaves out what is at its default: "active" appears only when
// false, and empty lists have no key. Keys come out in the order they are set here, because
// ordered_json keeps insertion order.
Json TemplateJson(const plat::engine::ObjectTemplate& t) {
    Json j = Json::object();
    j["name"] = t.name;
    if (!t.active) j["active"] = false;
    if (!t.components.empty()) {
        Json comps = Json::array();
        for (auto& c : t.components) {
            Json cj = {{"type", c.type}};
            Json fields = Json::object();
            for (auto& [fieldName, value] : c.fields) {
                // The visitor below captures this reference, since C++17 does not let a lambda
                // capture a structured binding.
                const std::string& name = fieldName;
                std::visit(
                    [&](const auto& v) {
                        using V = std::decay_t<decltype(v)>;
                        // A path is wrapped as {"path": ...}, which sets it apart from the other
                        // field types, handed to the JSON library as they are.
                        if constexpr (std::is_same_v<V, plat::engine::ObjectPath>)
                            fields[name] = Json{{"path", v.path}};
                        else
                            fields[name] = v;
                    },
                    value);
            }
            if (!fields.empty()) cj["fields"] = std::move(fields);
            comps.push_back(std::move(cj));
        }
        j["components"] = std::move(comps);
    }
    if (!t.children.empty()) {
        Json ch = Json::array();
        for (auto& c : t.children) ch.push_back(TemplateJson(c));
        j["children"] = std::move(ch);
    }
    return j;
}

// Replaces the whole file. A failed open also ends in the PackError below, because writing to an
// unopened stream puts it in a failed state.
void WriteFile(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw PackError("cannot write " + file.string());
}

}  // namespace

SourceFolder::SourceFolder(std::filesystem::path dir, std::string build, std::string version)
    : dir_(std::move(dir)), build_(std::move(build)), version_(std::move(version)) {}

SourceFolder& SourceFolder::Add(Entry e) {
    for (auto& old : entries_)
        if (old.path == e.path) {
            // Replacing in place keeps the asset's position: adding a, b and then a again still
            // lists a before b, with the new content of a.
            old = std::move(e);
            return *this;
        }
    entries_.push_back(std::move(e));
    return *this;
}

SourceFolder& SourceFolder::AddText(const std::string& assetPath, std::string_view bytes,
                                    std::vector<std::string> dependencies) {
    return Add({assetPath, "text", assetPath, std::string(bytes), std::move(dependencies)});
}

SourceFolder& SourceFolder::AddPrefab(const std::string& assetPath,
                                      const plat::engine::ObjectTemplate& root,
                                      std::vector<std::string> dependencies) {
    return Add({assetPath, "prefab", assetPath + ".json", TemplateJson(root).dump(2),
                std::move(dependencies)});
}

SourceFolder& SourceFolder::AddModel(const std::string& assetPath, const std::string& mesh,
                                     const plat::engine::ObjectTemplate& root,
                                     std::vector<std::string> dependencies) {
    Json j = TemplateJson(root);
    // The mesh sits at the top level beside the root object's own keys, not in an object around
    // them.
    j["mesh"] = mesh;
    return Add({assetPath, "model", assetPath + ".json", j.dump(2), std::move(dependencies)});
}

SourceFolder& SourceFolder::AddAtlas(const std::string& assetPath,
                                     const std::vector<std::string>& sprites,
                                     std::vector<std::string> dependencies) {
    Json j = {{"sprites", sprites}};
    return Add({assetPath, "atlas", assetPath + ".json", j.dump(2), std::move(dependencies)});
}

SourceFolder& SourceFolder::AddScene(const std::string& assetPath, const std::string& sceneName,
                                     const std::vector<plat::engine::ObjectTemplate>& roots,
                                     std::vector<std::string> dependencies) {
    Json list = Json::array();
    for (auto& r : roots) list.push_back(TemplateJson(r));
    Json j = {{"name", sceneName}, {"roots", std::move(list)}};
    return Add({assetPath, "scene", assetPath + ".json", j.dump(2), std::move(dependencies)});
}

// The asset must have been added first. Adding it again later replaces the whole entry, including
// the dependencies set here.
SourceFolder& SourceFolder::SetDependencies(const std::string& assetPath,
                                            std::vector<std::string> dependencies) {
    for (auto& e : entries_)
        if (e.path == assetPath) {
            e.dependencies = std::move(dependencies);
            return *this;
        }
    throw PackError("no asset " + assetPath + " in the source folder");
}

SourceFolder& SourceFolder::KeyFromSettings(std::string settingsFile) {
    // The first string becomes the member name inside "key" in build.json. There is one slot, so
    // the last of the two key calls wins.
    key_ = {"settings", std::move(settingsFile)};
    return *this;
}

SourceFolder& SourceFolder::KeyFromFile(std::string keyFile) {
    key_ = {"file", std::move(keyFile)};
    return *this;
}

SourceFolder& SourceFolder::SetVersion(std::string version) {
    version_ = std::move(version);
    return *this;
}

// An unknown path is ignored here, whereas SetDependencies throws for one.
SourceFolder& SourceFolder::Remove(const std::string& assetPath) {
    std::erase_if(entries_, [&](const Entry& e) { return e.path == assetPath; });
    return *this;
}

// Sources go first and build.json last, so when a source cannot be written the exception leaves
// before build.json is changed.
void SourceFolder::Write() const {
    Json assets = Json::array();
    for (auto& e : entries_) {
        WriteFile(dir_ / e.source, e.content);
        Json a = {{"source", e.source}, {"path", e.path}, {"type", e.type}};
        if (!e.dependencies.empty()) a["dependencies"] = e.dependencies;
        assets.push_back(std::move(a));
    }
    Json j = {{"version", version_}, {"build", build_}};
    // With no key source set, build.json gets no "key" member at all.
    if (key_) j["key"] = Json{{key_->first, key_->second}};
    j["assets"] = std::move(assets);
    WriteFile(dir_ / "build.json", j.dump(2) + "\n");
}

}  // namespace packer
