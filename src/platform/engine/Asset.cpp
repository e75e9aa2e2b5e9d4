/*
 * Looks up assets and bundles by name, and passes requests for missing atlases on to registered
 * handlers. ASCII lower case is the one key form for bundle names: the manifest index is built
 * with it and every query is folded the same way, so a change to the folding must reach both. The
 * handler list is shared by the whole process and has no lock.
 */
#include "platform/engine/Asset.h"

#include <algorithm>
#include <stdexcept>

namespace plat::engine {

std::string_view ToString(AssetKind kind) {
    switch (kind) {
        case AssetKind::Text:
            return "text";
        case AssetKind::ObjectTemplate:
            return "object template";
        case AssetKind::Model:
            return "model";
        case AssetKind::SpriteAtlas:
            return "sprite atlas";
        case AssetKind::Scene:
            return "scene";
        case AssetKind::Manifest:
            return "manifest";
    }
    return "unknown";
}

// Changes only the bytes A to Z, whatever the locale: "UI_Main" gives "ui_main", and the bytes of
// non-ASCII UTF-8 letters stay as they are.
std::string BundleFileName(std::string_view bundleName) {
    std::string out(bundleName);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string TextAsset::text() const {
    size_t skip = 0;
    // All three mark bytes must be there: EF BB BF 68 69 gives "hi", while a two-byte text is
    // returned whole.
    if (bytes_.size() >= 3 && bytes_[0] == 0xEF && bytes_[1] == 0xBB && bytes_[2] == 0xBF) skip = 3;
    return std::string(reinterpret_cast<const char*>(bytes_.data()) + skip, bytes_.size() - skip);
}

bool SpriteAtlas::HasSprite(std::string_view sprite) const {
    return std::find(sprites_.begin(), sprites_.end(), sprite) != sprites_.end();
}

namespace {
std::vector<SpriteAtlas::AtlasRequestHandler>& AtlasHandlers() {
    // Allocated once and never freed, so the list stays usable while other statics are destroyed
    // at exit.
    static auto* handlers = new std::vector<SpriteAtlas::AtlasRequestHandler>();
    return *handlers;
}
}  // namespace

void SpriteAtlas::AddAtlasRequestedHandler(AtlasRequestHandler handler) {
    // An empty function is dropped here, because calling it in RequestAtlas would throw.
    if (handler) AtlasHandlers().push_back(std::move(handler));
}

size_t SpriteAtlas::RequestAtlas(const std::string& tag, const AtlasAction& action) {
    // A copy: a handler may register another one while being asked.
    auto handlers = AtlasHandlers();
    for (auto& h : handlers) h(tag, action);
    // Counts the handlers asked, not the answers; one added during the loop is first asked on the
    // next request.
    return handlers.size();
}

size_t SpriteAtlas::AtlasRequestedHandlerCount() {
    return AtlasHandlers().size();
}

void SpriteAtlas::ClearAtlasRequestedHandlersForTests() {
    AtlasHandlers().clear();
}

AssetBundleManifest::AssetBundleManifest(std::string name, std::vector<ManifestEntry> entries)
    : Asset(AssetKind::Manifest, std::move(name)), entries_(std::move(entries)) {
    index_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
        // The index holds positions in entries_, which does not change after construction. emplace
        // refuses a folded name it already has, so "UI" after "ui" throws.
        if (!index_.emplace(BundleFileName(entries_[i].bundle), i).second)
            throw std::invalid_argument("manifest names bundle \"" + entries_[i].bundle +
                                        "\" twice (letter case aside)");
    }
}

const ManifestEntry* AssetBundleManifest::Find(std::string_view bundle) const {
    auto it = index_.find(BundleFileName(bundle));
    return it == index_.end() ? nullptr : &entries_[it->second];
}

const std::vector<std::string>& AssetBundleManifest::GetDirectDependencies(
    std::string_view bundle) const {
    // Static, so the reference returned for an unknown name outlives the call.
    static const std::vector<std::string> kNone;
    const ManifestEntry* e = Find(bundle);
    return e ? e->dependencies : kNone;
}

bool AssetBundleManifest::Contains(std::string_view bundle) const {
    return Find(bundle) != nullptr;
}

std::vector<std::string> AssetBundleManifest::GetAllAssetBundles() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(e.bundle);
    return out;
}

}  // namespace plat::engine
