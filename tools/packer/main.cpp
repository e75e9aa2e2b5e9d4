// shell_packer: builds content releases and looks into bundles.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "cli/ToolCli.h"

#include "packer/InitFolder.h"
#include "packer/ListSigner.h"
#include "packer/Packer.h"
#include "packer/Publish.h"
#include "platform/engine/Asset.h"
#include "platform/engine/AssetBundle.h"

namespace {

// The parser lets at most one of these three be set, because AddKeyOptions makes them exclude one
// another. None set also parses; RunPack and RunInspect hand all three on as they are.
struct KeyOptions {
    std::optional<std::string> key;
    std::optional<std::string> keyFile;
    std::optional<std::string> settings;
};

// CLI11 keeps references to the fields of k and fills them while it parses, so k must still exist
// when Parse runs.
void AddKeyOptions(CLI::App* cmd, KeyOptions& k) {
    auto* a = cmd->add_option("--key", k.key, "The 16-character bundle key");
    auto* b = cmd->add_option("--key-file", k.keyFile, "A file holding the bundle key");
    auto* c = cmd->add_option("--settings", k.settings,
                              "A build settings file; its \"shell\".\"BundleKey\" is the key");
    // excludes returns the option it was called on, so this chain bars --key beside either of the
    // others, and the next line bars the remaining pair.
    a->excludes(b)->excludes(c);
    b->excludes(c);
}

// An option that was not given stays nullopt instead of turning into an empty path, so the packer
// can tell the two apart.
std::optional<std::filesystem::path> AsPath(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::filesystem::path(*s);
}

// RunPack tests json before quiet, so with both set the document is still printed. RunInspect
// reads only json.
struct OutputOptions {
    bool quiet = false;  // warnings and errors only
    bool json = false;   // one JSON document on stdout
};

// Sizes below 1024 stay exact and larger ones get one decimal: 1023 gives "1023 B", 1536 gives
// "1.5 KiB" and 3145728 gives "3.0 MiB". MiB is the largest unit, so even the highest uint64_t
// value needs only about 20 characters of buf.
std::string Size(uint64_t bytes) {
    char buf[32];
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024);
    else
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    return buf;
}

// "sealing 3/14  1.2 MiB/8.0 MiB  appres/model/hero.fbx", redrawn in place on the
// terminal's error stream; nothing when that is no terminal (logs stay clean).
class ProgressLine {
public:
    // The test is on stderr because Show writes there. Sending stdout to a file therefore leaves
    // the progress line on.
    explicit ProgressLine(bool on) : on_(on && ::isatty(STDERR_FILENO) == 1) {}
    void Show(const packer::PackProgress& p) {
        if (!on_) return;
        std::string line = "sealing " + std::to_string(p.done) + "/" + std::to_string(p.total) +
                           "  " + Size(p.bytesDone) + "/" + Size(p.bytesTotal);
        if (!p.current.empty()) line += "  " + p.current;
        // A line of 79 characters stays on one row of an 80-column terminal. If it wrapped, the
        // carriage return would go back only to the start of the last row and the rows above would
        // stay behind.
        if (line.size() > 79) line.resize(79);
        // The carriage return goes to the start of the row and ESC[K erases it to the end, so a
        // short line leaves nothing of a longer one before it.
        std::cerr << "\r\x1b[K" << line << std::flush;
        shown_ = true;
    }
    // Erases only what Show has drawn and resets shown_, so a second call, such as the
    // destructor's after RunPack's own, writes nothing.
    void Clear() {
        if (shown_) std::cerr << "\r\x1b[K" << std::flush;
        shown_ = false;
    }
    // Covers the way out by exception: when Pack or Publish throws, the line is erased during
    // unwinding, before main's handler prints the error on the same stream.
    ~ProgressLine() { Clear(); }

private:
    bool on_;
    bool shown_ = false;
};

// How the signed statements are made (pack and sign).
struct StatementCli {
    // Unset means that the user named no package; Options turns that into an empty string.
    std::optional<std::string> packageId;
    std::string target = "android";
    int validDays = 30;

    // Binds the options to this object's own fields, so the object must stay where it is until
    // parsing is over. capture_default_str reads the fields at this moment for the help text, so
    // the defaults have to be in place before Add is called.
    void Add(CLI::App* app) {
        app->add_option("--package-id", packageId,
                        "The app's package id the statement names (default: \"shell\".\"PackageId\" "
                        "of --settings)");
        app->add_option("--target", target, "The build target the statement names")
            ->capture_default_str();
        app->add_option("--valid-days", validDays,
                        "Days the signature holds; a list is refused once it expired (sign again "
                        "with `shell_packer sign`)")
            ->check(CLI::Range(1, 3650))
            ->capture_default_str();
    }
    // Call it after parsing. An empty package in the result stands for "not given", which main's
    // sign branch tests before it turns to the settings file.
    packer::StatementOptions Options() const {
        packer::StatementOptions o;
        o.package = packageId.value_or("");
        o.target = target;
        o.validDays = validDays;
        return o;
    }
};

// Serves both pack and publish: a set site selects publishing, and main then passes an empty out.
// Warnings go to stderr and the result to stdout. It returns 0 whenever it returns at all, since
// failures leave as exceptions.
int RunPack(const std::string& source, const std::string& out, const KeyOptions& k,
            const std::optional<std::string>& package,
            const std::optional<std::string>& assetsDir,
            const std::optional<std::string>& signKey,
            const std::optional<std::string>& updateList, const StatementCli& statement,
            const OutputOptions& output, const std::optional<std::string>& site = std::nullopt) {
    ProgressLine progress(!output.quiet && !output.json);
    packer::PackOptions o;
    o.sourceDir = source;
    o.outDir = out;
    o.key = k.key;
    o.keyFile = AsPath(k.keyFile);
    o.settingsFile = AsPath(k.settings);
    o.packagePath = AsPath(package);
    o.assetsDir = AsPath(assetsDir);
    o.signKey = AsPath(signKey);
    o.updateList = AsPath(updateList);
    o.statement = statement.Options();
    // The callback holds a reference to progress, which is declared before o and therefore
    // outlives it. Keep that order.
    o.progress = [&](const packer::PackProgress& p) { progress.Show(p); };
    // publish: packed into the site's releases/ and switched to.
    std::optional<packer::PublishResult> published;
    // Publish gets a copy of the same options plus the site, and its result carries a pack result
    // of its own. The conditional below evaluates only the chosen side, so a published release is
    // not packed a second time.
    if (site) published = packer::Publish({o, *site});
    auto r = published ? published->pack : packer::Pack(o);
    // The line has to go before anything else is printed, or the first warning would be appended
    // to it on the same row.
    progress.Clear();
    // Printed in every output mode, quiet included. On stderr they cannot mix with the JSON
    // document on stdout, which lists them again under "warnings".
    for (const auto& w : r.warnings) std::cerr << "shell_packer: warning: " << w << "\n";
    if (output.json) {
        // ordered_json keeps the keys in the order they are added here, where plain nlohmann::json
        // would sort them by name.
        nlohmann::ordered_json j;
        if (published) {
            j["release"] = published->release.string();
            j["current"] = published->current.string();
            // The explicit ordered_json gives both sides of the conditional a common type, so a
            // missing value becomes JSON null and the key is still there. The package and
            // signature entries below work the same way.
            j["previous"] = published->previous ? nlohmann::ordered_json(*published->previous) : nullptr;
        }
        j["build"] = r.build;
        j["version"] = r.version;
        j["content"] = r.contentDir.string();
        j["list"] = r.listFile.string();
        j["sizes"] = r.sizesFile.string();
        j["package"] = r.package ? nlohmann::ordered_json(r.package->string()) : nullptr;
        j["signature"] =
            r.signatureFile ? nlohmann::ordered_json(r.signatureFile->string()) : nullptr;
        // Set up as an array first, so a result without files prints [] and not null.
        j["files"] = nlohmann::ordered_json::array();
        // nlohmann turns a braced list of pairs that each start with a string into an object, so
        // every push adds one object with named fields.
        for (const auto& f : r.files)
            j["files"].push_back({{"path", f.path},
                                  {"bundle", f.name},
                                  {"md5", f.md5},
                                  {"size", f.size},
                                  {"written", f.written},
                                  {"sealed", f.resealed}});
        j["removed"] = r.removed;
        j["warnings"] = r.warnings;
        std::cout << j.dump(2) << "\n";
        return 0;
    }
    if (output.quiet) return 0;
    // bytes adds up every bundle of the release, while written counts just those that were written
    // this time. The total size therefore includes unchanged bundles, which get no line of their
    // own.
    size_t written = 0;
    uint64_t bytes = 0;
    for (const auto& f : r.files) {
        bytes += f.size;
        if (!f.written) continue;
        ++written;
        std::cout << "wrote    " << f.path << "  " << f.md5 << "  " << f.size << " bytes\n";
    }
    for (const auto& path : r.removed) std::cout << "removed  " << path << "\n";
    // With 14 files, 3 of them written, and 1 path removed this reads "14 bundles (3 written, 11
    // unchanged, 1 removed)". The removed part is left out when it would be zero, and the bracket
    // is closed further down.
    std::cout << r.build << " " << r.version << ": " << r.files.size() << " bundles ("
              << written << " written, " << r.files.size() - written << " unchanged";
    if (!r.removed.empty()) std::cout << ", " << r.removed.size() << " removed";
    std::cout << "), " << Size(bytes) << " in " << r.contentDir.string();
    if (r.package) std::cout << ", package " << r.package->string();
    if (r.signatureFile) std::cout << ", lists signed";
    std::cout << "\n";
    // Shows the link and what it now points to. The "(was ...)" part appears only if the result
    // names a previous release.
    if (published)
        std::cout << "published " << r.version << ": " << published->current.string() << " -> "
                  << packer::kSiteReleases << "/" << r.version
                  << (published->previous ? " (was " + *published->previous + ")" : "") << "\n";
    return 0;
}

// Prints a parent before its children, each level two spaces deeper: the root is indented by 4,
// its children by 6 and their children by 8. The root thus sits under its asset's line, which
// RunInspect indents by 2.
void PrintTemplate(const plat::engine::ObjectTemplate& t, int depth) {
    std::cout << std::string(4 + 2 * depth, ' ') << t.name << (t.active ? "" : " (inactive)");
    for (auto& c : t.components) std::cout << " [" << c.type << "]";
    std::cout << "\n";
    for (auto& ch : t.children) PrintTemplate(ch, depth + 1);
}

// Builds the same tree as nested objects. Both arrays are created even when empty, so a reader can
// loop over "components" and "children" on a leaf without testing for them.
nlohmann::ordered_json TemplateJson(const plat::engine::ObjectTemplate& t) {
    nlohmann::ordered_json j;
    j["name"] = t.name;
    j["active"] = t.active;
    j["components"] = nlohmann::ordered_json::array();
    for (auto& c : t.components) j["components"].push_back(c.type);
    j["children"] = nlohmann::ordered_json::array();
    for (auto& ch : t.children) j["children"].push_back(TemplateJson(ch));
    return j;
}

// Builds a text and a JSON form of each asset side by side and prints one of them: the text asset
// by asset, the JSON as a single document at the end. A bundle that does not load gives exit code
// 1.
int RunInspect(const std::string& path, const KeyOptions& k, const OutputOptions& output) {
    using namespace plat::engine;
    // The key is set on the AssetBundle class and not on one bundle, so this has to come before
    // LoadFromFile.
    AssetBundle::SetDecryptKey(packer::ResolveKey(k.key, AsPath(k.keyFile), AsPath(k.settings)));
    auto bundle = AssetBundle::LoadFromFile(path);
    if (!bundle) return 1;  // the reason is in the log
    nlohmann::ordered_json doc;
    doc["bundle"] = bundle->name();
    doc["assets"] = nlohmann::ordered_json::array();
    if (!output.json) std::cout << "bundle " << bundle->name() << "\n";
    for (auto& name : bundle->GetAllAssetNames()) {
        auto asset = bundle->LoadAsset(name);
        nlohmann::ordered_json a;
        a["kind"] = std::string(ToString(asset->kind()));
        a["name"] = name;
        std::ostringstream text;
        text << "  " << ToString(asset->kind()) << " " << name;
        // The casts are tried in turn and the first that fits decides which details are added.
        // Each branch must end its text with a newline, because the next asset's line follows
        // directly.
        if (auto t = std::dynamic_pointer_cast<TextAsset>(asset)) {
            a["bytes"] = t->bytes().size();
            text << ", " << t->bytes().size() << " bytes\n";
        } else if (auto m = std::dynamic_pointer_cast<AssetBundleManifest>(asset)) {
            a["bundles"] = nlohmann::ordered_json::array();
            text << ", " << m->entries().size() << " bundles\n";
            for (auto& e : m->entries()) {
                a["bundles"].push_back({{"bundle", e.bundle}, {"dependencies", e.dependencies}});
                text << "    " << e.bundle;
                // The first dependency is introduced by an arrow and the others by commas, as in
                // "a <- b, c". A bundle without dependencies prints just its name.
                for (size_t i = 0; i < e.dependencies.size(); ++i)
                    text << (i ? ", " : " <- ") << e.dependencies[i];
                text << "\n";
            }
        } else if (auto at = std::dynamic_pointer_cast<SpriteAtlas>(asset)) {
            a["sprites"] = at->sprites();
            text << ", " << at->sprites().size() << " sprites\n";
            for (auto& sp : at->sprites()) text << "    " << sp << "\n";
        } else if (auto sc = std::dynamic_pointer_cast<SceneAsset>(asset)) {
            a["scene"] = sc->sceneName();
            a["roots"] = nlohmann::ordered_json::array();
            for (auto& r : sc->roots()) a["roots"].push_back(TemplateJson(r));
            text << ", scene " << sc->sceneName() << "\n";
        } else if (auto o = std::dynamic_pointer_cast<ObjectTemplateAsset>(asset)) {
            // A model is an object template as well, so it is handled inside this branch: it adds
            // its mesh and still gets the root tree below. A separate branch for it would have to
            // stand before this one to be reached.
            if (auto mdl = std::dynamic_pointer_cast<ModelAsset>(asset)) {
                a["mesh"] = mdl->mesh();
                text << ", mesh " << mdl->mesh();
            }
            a["root"] = TemplateJson(o->root());
            text << "\n";
        } else {
            text << "\n";
        }
        doc["assets"].push_back(std::move(a));
        // PrintTemplate writes straight to stdout and not into text, so the asset's own line must
        // be printed first for the tree to appear beneath it.
        if (!output.json) {
            std::cout << text.str();
            if (auto sc = std::dynamic_pointer_cast<SceneAsset>(asset))
                for (auto& r : sc->roots()) PrintTemplate(r, 0);
            else if (auto o = std::dynamic_pointer_cast<ObjectTemplateAsset>(asset))
                PrintTemplate(o->root(), 0);
        }
    }
    if (output.json) std::cout << doc.dump(2) << "\n";
    return 0;
}

}  // namespace

// Declares the subcommands and binds their options to locals, parses, then runs the one that was
// chosen. The locals must live in this scope, since the parser writes to them by reference. A
// PackError ends with exit code 2, a bundle that inspect cannot load with 1.
int main(int argc, char** argv) {
    CLI::App app{"Builds content releases of the start-up shell and looks into bundles."};
    // Exactly one subcommand is required, so a call with none is refused while parsing.
    app.require_subcommand(1);

    auto* pack = app.add_subcommand(
        "pack", "Build a release from a content source folder (see tools/packer/README.md)");
    std::string source, out;
    std::optional<std::string> package, assetsDir, signKey, updateList;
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
    // ExistingFile is checked during parsing, so a mistyped key path is reported before any
    // packing starts.
    pack->add_option("--sign-key", signKey,
                     "Ed25519 private key (PEM): write <list>.sig beside each list")
        ->check(CLI::ExistingFile);
    pack->add_option("--update-list", updateList,
                     "On-demand build: the update build's version list (its Version.txt); a "
                     "path both builds would name is refused");
    AddKeyOptions(pack, packKey);
    StatementCli packStatement;
    packStatement.Add(pack);
    OutputOptions packOutput;
    pack->add_flag("--quiet,-q", packOutput.quiet, "Print only warnings and errors");
    pack->add_flag("--json", packOutput.json,
                   "Print the result as one JSON document (files, removed bundles, warnings)");

    auto* publish = app.add_subcommand(
        "publish",
        "Pack a release into a site folder (releases/<version>) and switch its current link to it");
    // publish has its own variables and offers no --out, --package, --assets-dir or --update-list;
    // the dispatch below passes empty values for those.
    std::string publishSource, publishSite;
    std::optional<std::string> publishSignKey;
    KeyOptions publishKey;
    publish->add_option("--source", publishSource, "Content source folder holding build.json")
        ->required();
    publish->add_option("--site", publishSite,
                        "Site folder; the reference server serves it with --release <site>/current")
        ->required();
    publish->add_option("--sign-key", publishSignKey,
                        "Ed25519 private key (PEM): write <list>.sig beside each list")
        ->check(CLI::ExistingFile);
    AddKeyOptions(publish, publishKey);
    StatementCli publishStatement;
    publishStatement.Add(publish);
    OutputOptions publishOutput;
    publish->add_flag("--quiet,-q", publishOutput.quiet, "Print only warnings and errors");
    publish->add_flag("--json", publishOutput.json,
                      "Print the result as one JSON document (pack's, with release, current, previous)");

    auto* sign = app.add_subcommand(
        "sign", "Sign released lists again (a new expiry, or a new key) without packing");
    // A positional option on a vector takes one or more paths, so several lists can be signed in
    // one call.
    std::vector<std::string> signLists;
    std::string signWith;
    std::optional<std::string> signSettings;
    StatementCli signStatement;
    sign->add_option("lists", signLists,
                     "Content lists to sign: <release>/content/Version.txt, .../Level.txt")
        ->required()
        ->check(CLI::ExistingFile);
    sign->add_option("--sign-key", signWith, "Ed25519 private key (PEM)")
        ->required()
        ->check(CLI::ExistingFile);
    sign->add_option("--settings", signSettings,
                     "A build settings file; its \"shell\".\"PackageId\" is the app")
        ->check(CLI::ExistingFile);
    signStatement.Add(sign);

    auto* inspect = app.add_subcommand("inspect", "List the assets of a bundle");
    std::string bundlePath;
    KeyOptions inspectKey;
    inspect
        ->add_option("bundle", bundlePath,
                     "Bundle file, or jar:file://<package>!/assets/Android/<name>")
        ->required();
    AddKeyOptions(inspect, inspectKey);
    OutputOptions inspectOutput;
    inspect->add_flag("--json", inspectOutput.json, "Print the bundle's assets as JSON");

    auto* init = app.add_subcommand(
        "init", "Write a minimal working content folder to start a game from (see docs/own-game.md)");
    std::string initDir;
    // Worked out before the option is added, because capture_default_str shows the value held at
    // that time. argc may be 0, and argv[0] is then null, so nullptr is passed on explicitly.
    std::string initSettings = toolcli::ResolveBesideExecutable(
        toolcli::ExecutableDirectory(argc > 0 ? argv[0] : nullptr),
        {SHELL_PACKER_SETTINGS_INSTALLED, SHELL_PACKER_SETTINGS_BUILT});
    init->add_option("folder", initDir, "The new content folder (must not exist or be empty)")
        ->required();
    init->add_option("--settings", initSettings,
                     "The build settings file whose \"shell\".\"BundleKey\" build.json names")
        ->capture_default_str();

    toolcli::AddVersionFlag(app, "shell_packer");
    // A returned status ends the program with that code before any work is done. Without one, the
    // variables above are filled in.
    if (auto status = toolcli::Parse(app, argc, argv, "shell_packer")) return *status;
    try {
        // A CLI::App converts to true once its subcommand was parsed, so these tests pick the one
        // the user typed.
        if (*pack)
            return RunPack(source, out, packKey, package, assetsDir, signKey, updateList,
                           packStatement, packOutput);
        if (*publish)
            return RunPack(publishSource, {}, publishKey, std::nullopt, std::nullopt, publishSignKey,
                           std::nullopt, publishStatement, publishOutput, publishSite);
        if (*sign) {
            packer::StatementOptions o = signStatement.Options();
            // --package-id wins: the settings file is read only when no id was given. With
            // neither, the package stays empty.
            if (o.package.empty() && signSettings) o.package = packer::PackageIdOf(*signSettings);
            // Lists are signed one after another. If one throws, those before it have already been
            // signed and reported.
            for (const auto& list : signLists) {
                auto sig = packer::SignList(list, signWith, o);
                std::cout << "signed   " << sig.string() << "  valid " << o.validDays << " days\n";
            }
            return 0;
        }
        if (*inspect) return RunInspect(bundlePath, inspectKey, inspectOutput);
        if (*init) {
            for (const auto& f : packer::InitContentFolder(initDir, initSettings))
                std::cout << "wrote    " << f << "\n";
            std::cout << "content folder " << initDir << ": pack it with\n  shell_packer pack --source "
                      << initDir << " --out <release folder>\n";
            return 0;
        }
    } catch (const packer::PackError& e) {
        // "file:line:col: error: ..." where the error has a place, as compilers write it.
        if (!e.location().empty())
            std::cerr << e.what() << "\n";
        else
            std::cerr << "shell_packer: error: " << e.what() << "\n";
        return 2;
    }
    return 1;
}
