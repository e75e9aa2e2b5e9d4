// Assets carried by content bundles. A bundle owns the assets it decoded; a
// caller that takes one holds a shared pointer and keeps it past an unload.
// Assets are immutable once built, except for the destroyed() mark that
// AssetBundle::Unload(true) sets.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/engine/Files.h"
#include "platform/engine/ObjectTemplate.h"

namespace plat::engine {

// Kind numbers are part of the bundle file format; never renumber them.
enum class AssetKind : uint8_t {
    Text = 1,
    ObjectTemplate = 2,
    Model = 3,
    SpriteAtlas = 4,
    Scene = 5,
    Manifest = 6,
};
std::string_view ToString(AssetKind kind);

class Asset {
public:
    virtual ~Asset() = default;
    Asset(const Asset&) = delete;
    Asset& operator=(const Asset&) = delete;

    const std::string& name() const { return name_; }
    AssetKind kind() const { return kind_; }
    // Set when the bundle it came from was unloaded with unloadAllLoadedObjects.
    bool destroyed() const { return destroyed_; }
    void MarkDestroyed() { destroyed_ = true; }

protected:
    Asset(AssetKind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

private:
    AssetKind kind_;
    std::string name_;
    bool destroyed_ = false;
};

// Raw bytes (code modules, configuration text).
class TextAsset : public Asset {
public:
    TextAsset(std::string name, Bytes bytes)
        : Asset(AssetKind::Text, std::move(name)), bytes_(std::move(bytes)) {}
    const Bytes& bytes() const { return bytes_; }
    // The bytes as UTF-8 text, a leading byte-order mark removed.
    std::string text() const;

private:
    Bytes bytes_;
};

// A tree of objects to instantiate (Engine::Instantiate).
class ObjectTemplateAsset : public Asset {
public:
    ObjectTemplateAsset(std::string name, ObjectTemplate root)
        : ObjectTemplateAsset(AssetKind::ObjectTemplate, std::move(name), std::move(root)) {}
    const ObjectTemplate& root() const { return root_; }

protected:
    ObjectTemplateAsset(AssetKind kind, std::string name, ObjectTemplate root)
        : Asset(kind, std::move(name)), root_(std::move(root)) {}

private:
    ObjectTemplate root_;
};

// An imported model: an object template that also names its mesh, so it can be
// instantiated wherever an object template is expected.
class ModelAsset : public ObjectTemplateAsset {
public:
    ModelAsset(std::string name, std::string mesh, ObjectTemplate root)
        : ObjectTemplateAsset(AssetKind::Model, std::move(name), std::move(root)),
          mesh_(std::move(mesh)) {}
    const std::string& mesh() const { return mesh_; }

private:
    std::string mesh_;
};

// A sprite atlas: its name (the asset name, the tag the engine asks for) and
// the names of the sprites packed into it, in packing order.
class SpriteAtlas : public Asset {
public:
    SpriteAtlas(std::string name, std::vector<std::string> sprites)
        : Asset(AssetKind::SpriteAtlas, std::move(name)), sprites_(std::move(sprites)) {}
    const std::vector<std::string>& sprites() const { return sprites_; }
    bool HasSprite(std::string_view sprite) const;

    // The engine's late-binding hook: when a sprite needs the atlas of a tag
    // that is not loaded, every registered handler is asked, in registration
    // order; a handler answers by calling `action` with the atlas (or nullptr).
    // Handlers stay registered for the life of the process. Main thread.
    using AtlasAction = std::function<void(std::shared_ptr<SpriteAtlas>)>;
    using AtlasRequestHandler = std::function<void(const std::string& tag, AtlasAction action)>;
    static void AddAtlasRequestedHandler(AtlasRequestHandler handler);
    // What the engine does for a sprite of `tag`; returns how many handlers were asked.
    static size_t RequestAtlas(const std::string& tag, const AtlasAction& action);
    static size_t AtlasRequestedHandlerCount();
    static void ClearAtlasRequestedHandlersForTests();

private:
    std::vector<std::string> sprites_;
};

// A scene: its name and its root objects. Opening a bundle that holds a scene
// makes the scene loadable by name (Engine::LoadScene).
class SceneAsset : public Asset {
public:
    SceneAsset(std::string name, std::string sceneName, std::vector<ObjectTemplate> roots)
        : Asset(AssetKind::Scene, std::move(name)),
          sceneName_(std::move(sceneName)),
          roots_(std::move(roots)) {}
    const std::string& sceneName() const { return sceneName_; }
    const std::vector<ObjectTemplate>& roots() const { return roots_; }

private:
    std::string sceneName_;
    std::vector<ObjectTemplate> roots_;
};

struct ManifestEntry {
    std::string bundle;
    std::vector<std::string> dependencies;  // direct ones, in build order
    bool operator==(const ManifestEntry&) const = default;
};

// The bundle manifest of one build: every bundle name with its direct
// dependencies. Names are looked up without regard to ASCII letter case,
// because a bundle's file is its name in lower case (two names that differ
// only in case would be one file, so a build never holds both).
class AssetBundleManifest : public Asset {
public:
    // Throws std::invalid_argument for two entries whose names differ only in case.
    AssetBundleManifest(std::string name, std::vector<ManifestEntry> entries);
    // Direct dependencies in the manifest's order; empty for an unknown name.
    const std::vector<std::string>& GetDirectDependencies(std::string_view bundle) const;
    bool Contains(std::string_view bundle) const;
    std::vector<std::string> GetAllAssetBundles() const;
    const std::vector<ManifestEntry>& entries() const { return entries_; }

private:
    const ManifestEntry* Find(std::string_view bundle) const;
    std::vector<ManifestEntry> entries_;
    std::unordered_map<std::string, size_t> index_;  // lower-case name -> entry
};

// A bundle's file name: its name in ASCII lower case.
std::string BundleFileName(std::string_view bundleName);

}  // namespace plat::engine
