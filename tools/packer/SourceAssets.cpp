/*
 * Turns one source file into the named, typed record that goes into a bundle. Text is taken byte
 * for byte and a module is built from its source, while the other types are parsed as JSON,
 * checked strictly and passed to the encoder for their kind. Object trees of prefabs, models and
 * scenes share one recursive reader. Along the way a `where` string grows with the position in the
 * source, so an error deep in a tree names the exact entry, and unknown entries are refused rather
 * than ignored.
 */
#include "packer/SourceAssets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "ModuleSource.h"
#include "packer/PackErrors.h"
#include "packer/Packer.h"
#include "platform/script/ModuleImage.h"
#include "platform/script/ScriptRuntime.h"

namespace packer {
namespace {

using Json = nlohmann::ordered_json;
using plat::engine::AssetKind;
using plat::engine::ObjectTemplate;
namespace bf = plat::engine::bundle_format;

[[noreturn]] void Fail(const std::string& what) {
    throw PackError(what);
}

// Opened as binary so that no byte is translated. The size comes from seeking to the end, and an
// empty file skips the read and gives an empty result.
plat::engine::Bytes ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PackError(file.string(), "cannot read source: " + SystemError());
    in.seekg(0, std::ios::end);
    auto size = in.tellg();
    in.seekg(0);
    plat::engine::Bytes out(static_cast<size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(out.data()), size))
        throw PackError(file.string(), "cannot read source: " + SystemError());
    return out;
}

// A hot-update module image built beforehand must be of this build: a module of
// another version would run under this release's version without a word.
void CheckPrebuiltModule(const plat::engine::Bytes& data, const std::string& where,
                         const std::string& version) {
    const auto magic = plat::script::ModuleImage::kMagic;
    // Data that is shorter than the magic or does not start with it is plain text and passes. From
    // here on the data claims to be an image, so a failed decode is an error.
    if (data.size() < magic.size() || !std::equal(magic.begin(), magic.end(), data.begin())) return;
    auto decoded = plat::script::ModuleImage::Decode(data);
    if (!decoded.image) throw PackError(where, "not a valid module image: " + decoded.error);
    const auto& img = *decoded.image;
    // Only hot-update images are held to the build's version; an image of another kind passes with
    // whatever version it carries.
    if (img.kind == plat::script::ModuleKind::HotUpdate && img.version != version)
        throw PackError(where, "the module image " + img.name + " is version " + img.version +
                                   ", the build is " + version +
                                   "; build it again, or list its Lua source (hot/<name>.lua) and "
                                   "the packer builds it");
}

void CheckKeys(const Json& obj, const std::set<std::string>& allowed, const std::string& where) {
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (!allowed.count(it.key())) Fail(where + ": unknown entry \"" + it.key() + "\"");
}

std::string Text(const Json& j, const std::string& where) {
    if (!j.is_string()) Fail(where + " must be a text");
    return j.get<std::string>();
}

const Json& Array(const Json& obj, const char* key, const std::string& where) {
    // Static because the function returns a reference. A missing entry reads as an empty list, so
    // callers loop without a special case, whereas an entry that is present but null is refused as
    // not a list.
    static const Json kEmpty = Json::array();
    auto it = obj.find(key);
    if (it == obj.end()) return kEmpty;
    if (!it->is_array()) Fail(where + ": \"" + key + "\" must be a list");
    return *it;
}

plat::engine::FieldValue Field(const Json& v, const std::string& where) {
    if (v.is_boolean()) return v.get<bool>();
    // Must come before is_number_integer(), which is true for unsigned numbers too. The range
    // check keeps a large value from turning negative: 9223372036854775807 passes,
    // 9223372036854775808 is refused.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            Fail(where + ": number too large");
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    // The written form decides the type: 1 is stored as an int64_t, 1.0 as a double.
    if (v.is_number_float()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    // An object path must have "path" as its single entry. Null, lists and other objects fall
    // through to the error.
    if (v.is_object() && v.size() == 1 && v.contains("path") && v["path"].is_string())
        return plat::engine::ObjectPath{v["path"].get<std::string>()};
    Fail(where + ": a value must be true/false, a number, a text or {\"path\": \"A/B\"}");
}

// Reads one object and, through itself, its children. `defaultName` stands in for a missing name;
// where it is null, as for children and scene roots, the name is required. `extraKeys` admits
// entries that the caller reads itself, and children get none, so "mesh" is accepted on a model's
// root but refused further down.
ObjectTemplate Template(const Json& j, const std::string& where, const std::string* defaultName,
                        const std::set<std::string>& extraKeys, size_t depth) {
    // Checked on entry, before any child is visited, so the recursion is bounded. A depth equal to
    // the limit is still accepted.
    if (depth > bf::kMaxTemplateDepth)
        Fail(where + ": object tree deeper than " + std::to_string(bf::kMaxTemplateDepth));
    if (!j.is_object()) Fail(where + " must be an object");
    std::set<std::string> keys = {"name", "active", "components", "children"};
    keys.insert(extraKeys.begin(), extraKeys.end());
    CheckKeys(j, keys, where);
    ObjectTemplate t;
    if (j.contains("name"))
        t.name = Text(j["name"], where + ": name");
    else if (defaultName)
        t.name = *defaultName;
    else
        Fail(where + ": \"name\" is missing");
    if (j.contains("active")) {
        if (!j["active"].is_boolean()) Fail(where + ": active must be true or false");
        t.active = j["active"].get<bool>();
    }
    auto& comps = Array(j, "components", where);
    for (size_t i = 0; i < comps.size(); ++i) {
        std::string cw = where + ": components[" + std::to_string(i) + "]";
        auto& c = comps[i];
        if (!c.is_object()) Fail(cw + " must be an object");
        CheckKeys(c, {"type", "fields"}, cw);
        if (!c.contains("type")) Fail(cw + ": \"type\" is missing");
        plat::engine::ComponentTemplate ct;
        ct.type = Text(c["type"], cw + ": type");
        if (ct.type.empty()) Fail(cw + ": type is empty");
        if (c.contains("fields")) {
            auto& f = c["fields"];
            if (!f.is_object()) Fail(cw + ": fields must be an object");
            // ordered_json iterates in file order, so the fields are appended as the source lists
            // them, not sorted by name.
            for (auto it = f.begin(); it != f.end(); ++it)
                ct.fields.emplace_back(it.key(),
                                       Field(it.value(), cw + ": field \"" + it.key() + "\""));
        }
        t.components.push_back(std::move(ct));
    }
    auto& children = Array(j, "children", where);
    for (size_t i = 0; i < children.size(); ++i)
        t.children.push_back(Template(children[i], where + ": children[" + std::to_string(i) + "]",
                                      nullptr, {}, depth + 1));
    return t;
}

// The bytes are read outside the try block so that the handler can still pass the text to
// FailJson. Nothing is returned after that call, so it must not return.
Json ParseJson(const std::filesystem::path& file) {
    auto bytes = ReadAll(file);
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {
        FailJson(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                 e);
    }
}

}  // namespace

// For "AppRes/Entry/Entry.prefab" the name starts at 13 and the dot is at 18, giving five
// characters, "Entry". With no dot, or one only in a folder name as in "a.b/Menu", the unsigned
// length wraps to a huge value and substr stops at the end of the string, giving "Menu".
std::string AssetNameOf(const std::string& assetPath) {
    size_t slash = assetPath.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = assetPath.rfind('.');
    return assetPath.substr(start, dot - start);
}

bf::AssetRecord LoadSourceAsset(const std::filesystem::path& sourceDir, const AssetSpec& spec,
                                const std::string& version) {
    const auto file = sourceDir / spec.source;
    const std::string where = spec.source;
    bf::AssetRecord rec;
    rec.name = AssetNameOf(spec.path);
    if (spec.type == SourceType::Text) {
        rec.kind = AssetKind::Text;
        rec.data = ReadAll(file);
        // A prebuilt module image is listed as a text asset, so this is where its version gets
        // checked.
        CheckPrebuiltModule(rec.data, where, version);
        return rec;
    }
    if (spec.type == SourceType::Module) {
        // A built module gets the same record kind as an image listed as text, so the two look
        // alike in the bundle.
        rec.kind = AssetKind::Text;
        auto bytes = ReadAll(file);
        // A new runtime for each module, so no state in it carries over from one build to the
        // next.
        plat::script::ScriptRuntime runtime;
        try {
            auto img = modimage::HotModuleFromSource(runtime, where, std::string(bytes.begin(), bytes.end()),
                                                     AssetNameOf(spec.path), version);
            rec.data = img.Encode();
        } catch (const modimage::SourceError& e) {
            // A source error brings its own location, which is kept; std::invalid_argument has
            // none, so the asset's source path is used.
            throw PackError(e.location(), e.message());
        } catch (const std::invalid_argument& e) {
            throw PackError(where, e.what());
        }
        return rec;
    }
    Json j = ParseJson(file);
    switch (spec.type) {
        case SourceType::Prefab:
            rec.kind = AssetKind::ObjectTemplate;
            rec.data = bf::EncodeTemplate(Template(j, where, &rec.name, {}, 0));
            break;
        case SourceType::Model: {
            rec.kind = AssetKind::Model;
            // Template only lets "mesh" through without reading it. It also proves that `j` is an
            // object, so it has to run before the lookup below, where a missing mesh takes the
            // asset's name.
            ObjectTemplate t = Template(j, where, &rec.name, {"mesh"}, 0);
            std::string mesh = j.contains("mesh") ? Text(j["mesh"], where + ": mesh") : rec.name;
            rec.data = bf::EncodeModel(mesh, t);
            break;
        }
        case SourceType::Atlas: {
            rec.kind = AssetKind::SpriteAtlas;
            // Template is not called for an atlas, so the object check is made here. Without
            // "sprites" the atlas is empty.
            if (!j.is_object()) Fail(where + " must hold an object");
            CheckKeys(j, {"sprites"}, where);
            std::vector<std::string> sprites;
            std::set<std::string> seen;
            auto& list = Array(j, "sprites", where);
            for (size_t i = 0; i < list.size(); ++i) {
                std::string s = Text(list[i], where + ": sprites[" + std::to_string(i) + "]");
                // The set copies the name before it is moved into the list. The comparison is
                // exact, so "Icon" and "icon" are two sprites.
                if (!seen.insert(s).second) Fail(where + ": sprite \"" + s + "\" is listed twice");
                sprites.push_back(std::move(s));
            }
            rec.data = bf::EncodeSpriteAtlas(sprites);
            break;
        }
        case SourceType::Scene: {
            rec.kind = AssetKind::Scene;
            if (!j.is_object()) Fail(where + " must hold an object");
            CheckKeys(j, {"name", "roots"}, where);
            std::string sceneName =
                j.contains("name") ? Text(j["name"], where + ": name") : rec.name;
            if (sceneName.empty()) Fail(where + ": the scene name is empty");
            std::vector<ObjectTemplate> roots;
            auto& list = Array(j, "roots", where);
            // Scene roots start at depth 1, prefab and model roots at 0. With a limit of 3, a
            // scene could hold three levels of objects and a prefab four.
            for (size_t i = 0; i < list.size(); ++i)
                roots.push_back(Template(list[i], where + ": roots[" + std::to_string(i) + "]",
                                         nullptr, {}, 1));
            rec.data = bf::EncodeScene(sceneName, roots);
            break;
        }
        // Both types returned before the switch. Naming them instead of using a default lets the
        // compiler warn when a type is added and not handled.
        case SourceType::Text:
        case SourceType::Module:
            break;
    }
    return rec;
}

}  // namespace packer
