// shell_packer: builds content releases and looks into bundles.

#include <iostream>

#include "cli/ToolCli.h"

#include "packer/Packer.h"
#include "platform/engine/Asset.h"
#include "platform/engine/AssetBundle.h"

namespace {

struct KeyOptions {
    std::optional<std::string> key;
    std::optional<std::string> keyFile;
    std::optional<std::string> settings;
};

void AddKeyOptions(CLI::App* cmd, KeyOptions& k) {
    auto* a = cmd->add_option("--key", k.key, "The 16-character bundle key");
    auto* b = cmd->add_option("--key-file", k.keyFile, "A file holding the bundle key");
    auto* c = cmd->add_option("--settings", k.settings,
                              "A build settings file; its \"shell\".\"BundleKey\" is the key");
    a->excludes(b)->excludes(c);
    b->excludes(c);
}

std::optional<std::filesystem::path> AsPath(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::filesystem::path(*s);
}

int RunPack(const std::string& source, const std::string& out, const KeyOptions& k,
            const std::optional<std::string>& package,
            const std::optional<std::string>& assetsDir) {
    packer::PackOptions o;
    o.sourceDir = source;
    o.outDir = out;
    o.key = k.key;
    o.keyFile = AsPath(k.keyFile);
    o.settingsFile = AsPath(k.settings);
    o.packagePath = AsPath(package);
    o.assetsDir = AsPath(assetsDir);
    auto r = packer::Pack(o);
    std::cout << r.build << " build, version " << r.version << "\n";
    for (auto& f : r.files)
        std::cout << (f.written ? "  wrote     " : "  unchanged ") << f.path << "  " << f.md5
                  << "  " << f.size << " bytes\n";
    std::cout << "list     " << r.listFile.string() << "\n";
    if (r.package) std::cout << "package  " << r.package->string() << "\n";
    return 0;
}

void PrintTemplate(const plat::engine::ObjectTemplate& t, int depth) {
    std::cout << std::string(4 + 2 * depth, ' ') << t.name << (t.active ? "" : " (inactive)");
    for (auto& c : t.components) std::cout << " [" << c.type << "]";
    std::cout << "\n";
    for (auto& ch : t.children) PrintTemplate(ch, depth + 1);
}

int RunInspect(const std::string& path, const KeyOptions& k) {
    using namespace plat::engine;
    AssetBundle::SetDecryptKey(packer::ResolveKey(k.key, AsPath(k.keyFile), AsPath(k.settings)));
    auto bundle = AssetBundle::LoadFromFile(path);
    if (!bundle) return 1;  // the reason is in the log
    std::cout << "bundle " << bundle->name() << "\n";
    for (auto& name : bundle->GetAllAssetNames()) {
        auto asset = bundle->LoadAsset(name);
        std::cout << "  " << ToString(asset->kind()) << " " << name;
        if (auto t = std::dynamic_pointer_cast<TextAsset>(asset)) {
            std::cout << ", " << t->bytes().size() << " bytes\n";
        } else if (auto m = std::dynamic_pointer_cast<AssetBundleManifest>(asset)) {
            std::cout << ", " << m->entries().size() << " bundles\n";
            for (auto& e : m->entries()) {
                std::cout << "    " << e.bundle;
                for (size_t i = 0; i < e.dependencies.size(); ++i)
                    std::cout << (i ? ", " : " <- ") << e.dependencies[i];
                std::cout << "\n";
            }
        } else if (auto a = std::dynamic_pointer_cast<SpriteAtlas>(asset)) {
            std::cout << ", " << a->sprites().size() << " sprites\n";
            for (auto& s : a->sprites()) std::cout << "    " << s << "\n";
        } else if (auto s = std::dynamic_pointer_cast<SceneAsset>(asset)) {
            std::cout << ", scene " << s->sceneName() << "\n";
            for (auto& r : s->roots()) PrintTemplate(r, 0);
        } else if (auto o = std::dynamic_pointer_cast<ObjectTemplateAsset>(asset)) {
            if (auto mdl = std::dynamic_pointer_cast<ModelAsset>(asset))
                std::cout << ", mesh " << mdl->mesh();
            std::cout << "\n";
            PrintTemplate(o->root(), 0);
        } else {
            std::cout << "\n";
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Builds content releases of the start-up shell and looks into bundles."};
    app.require_subcommand(1);

    auto* pack = app.add_subcommand(
        "pack", "Build a release from a content source folder (see tools/packer/README.md)");
    std::string source, out;
    std::optional<std::string> package, assetsDir;
    KeyOptions packKey;
    pack->add_option("--source", source, "Content source folder holding build.json")->required();
    pack->add_option("--out", out,
                     "Release folder: content/ (for the content server) and the package")
        ->required();
    pack->add_option("--package", package,
                     "App package to write (packaged build; default <out>/app.apk)");
    pack->add_option(
        "--assets-dir", assetsDir,
        "Also write the package's assets/ tree into this plain folder (packaged build)");
    AddKeyOptions(pack, packKey);

    auto* inspect = app.add_subcommand("inspect", "List the assets of a bundle");
    std::string bundlePath;
    KeyOptions inspectKey;
    inspect
        ->add_option("bundle", bundlePath,
                     "Bundle file, or jar:file://<package>!/assets/Android/<name>")
        ->required();
    AddKeyOptions(inspect, inspectKey);

    toolcli::AddVersionFlag(app, "shell_packer");
    if (auto status = toolcli::Parse(app, argc, argv, "shell_packer")) return *status;
    try {
        if (*pack) return RunPack(source, out, packKey, package, assetsDir);
        if (*inspect) return RunInspect(bundlePath, inspectKey);
    } catch (const packer::PackError& e) {
        std::cerr << "shell_packer: " << e.what() << "\n";
        return 2;
    }
    return 1;
}
