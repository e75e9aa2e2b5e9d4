// shell_modimage: turns Lua sources into module images.
//
//   shell_modimage build <source.lua> [--name N] [--kind hot|library] [--version V]
//                        [--meta <meta.lua>] [--out-dir D | --out F]
//   shell_modimage builtins --out-dir D [--version V]
//   shell_modimage info <image> [--json]
//
// build: one image "<Name>.dll.bytes" (the name defaults to the source's stem + ".dll").
// builtins: the full images of the compiled-in libraries (their code as the app carries it,
// plus their metadata), which the app supplements its compiled modules with.
// info: the header of an image; for a library, its exports and whether they match the
// compiled module; --json prints the same as one JSON document.
//
// Exit status: 0 done, 1 a file could not be read or written, 2 the source or image was
// refused or the command line was wrong.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "cli/ToolCli.h"

#include "BuiltinMetadata.h"
#include "ModuleSource.h"
#include "platform/engine/Files.h"
#include "platform/script/BuiltinLibraries.h"
#include "platform/script/ModuleImage.h"
#include "platform/script/ScriptRuntime.h"

namespace fs = std::filesystem;
using plat::script::ModuleImage;
using plat::script::ModuleKind;

namespace {

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string Write(const ModuleImage& img, const std::string& outDir, const std::string& outFile) {
    std::vector<uint8_t> bytes;
    try {
        bytes = img.Encode();
    } catch (const std::invalid_argument& e) {
        throw Refused(e.what());
    }
    std::string path =
        outFile.empty() ? (fs::path(outDir.empty() ? "." : outDir) / (img.name + ".bytes")).string()
                        : outFile;
    std::string error;
    if (!plat::engine::WriteFileAtomic(path, bytes.data(), bytes.size(), &error))
        throw std::runtime_error("cannot write " + path + ": " + error);
    return path;
}

std::string Hex(uint64_t v) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Lua sources into module images"};
    app.require_subcommand(1);

    std::string source, name, kind = "hot", version = "1.0.0", meta, outDir, outFile, image;
    auto* build = app.add_subcommand("build", "one module image from a Lua source");
    build->add_option("source", source, "the module's Lua source")->required();
    build->add_option("--name", name, "module name (default: the source's stem + .dll)");
    build->add_option("--kind", kind, "hot (default) or library")
        ->check(CLI::IsMember({"hot", "library"}));
    build->add_option("--version", version, "module version");
    build->add_option("--meta", meta, "library metadata: a Lua chunk returning a table");
    auto* out = build->add_option("--out-dir", outDir, "folder for <Name>.dll.bytes (default: .)");
    build->add_option("--out", outFile, "exact output file")->excludes(out);

    std::string builtinsDir;
    auto* builtins = app.add_subcommand("builtins", "full images of the compiled-in libraries");
    builtins->add_option("--out-dir", builtinsDir, "output folder")->required();
    builtins->add_option("--version", version, "image version (default: the compiled module's)");
    bool versionGiven = false;
    builtins->callback([&] { versionGiven = builtins->count("--version") > 0; });

    auto* info = app.add_subcommand("info", "describe a module image");
    info->add_option("image", image, "the image file")->required();
    bool infoJson = false;
    info->add_flag("--json", infoJson, "print the description as one JSON document");

    toolcli::AddVersionFlag(app, "shell_modimage");
    if (auto status = toolcli::Parse(app, argc, argv, "shell_modimage")) return *status;

    try {
        plat::script::ScriptRuntime runtime;
        if (*build) {
            ModuleImage img = modimage::HotModuleFromSource(
                runtime, source, plat::engine::ReadFileText(source),
                name.empty() ? fs::path(source).stem().string() : name, version);
            if (kind == "library") img.kind = ModuleKind::Library;
            if (!meta.empty()) {
                if (img.kind != ModuleKind::Library) throw Refused("--meta is for library modules");
                img.metadata = plat::engine::ReadFileText(meta);
                modimage::CheckSource(runtime, meta, img.metadata);
            }
            std::cout << Write(img, outDir, outFile) << "\n";
        } else if (*builtins) {
            for (const auto& lib : plat::script::BuiltinLibraries()) {
                ModuleImage img;
                img.name = std::string(lib.name);
                img.kind = ModuleKind::Library;
                img.version = versionGiven ? version : std::string(lib.version);
                img.code = std::string(lib.code);
                img.metadata = std::string(modimage::BuiltinMetadata(lib.name));
                std::cout << Write(img, builtinsDir, "") << "\n";
            }
        } else if (*info) {
            auto decoded = ModuleImage::Decode(plat::engine::ReadFileBytes(image));
            if (!decoded.image) throw Refused(image + ": " + decoded.error);
            const ModuleImage& img = *decoded.image;
            nlohmann::ordered_json doc;
            doc["name"] = img.name;
            doc["kind"] = std::string(plat::script::ToString(img.kind));
            doc["version"] = img.version;
            doc["code_bytes"] = img.code.size();
            doc["metadata_bytes"] = img.metadata.size();
            doc["exports"] = nlohmann::ordered_json::array();
            // Against the compiled module of that name, for a library the app carries.
            doc["compiled_module"] = nullptr;
            if (img.kind == ModuleKind::Library) {
                for (const auto& [export_, fp] : runtime.ExportFingerprints(img))
                    doc["exports"].push_back({{"name", export_}, {"fingerprint", Hex(fp)}});
                auto names = runtime.CompiledModuleNames();
                if (std::find(names.begin(), names.end(), img.name) != names.end()) {
                    auto code = runtime.LoadMetadataForAOTAssembly(
                        decoded.image->Encode(), plat::script::HomologousImageMode::Consistent);
                    doc["compiled_module"] = {{"mode", "Consistent"},
                                              {"result", std::string(plat::script::ToString(code))},
                                              {"detail", runtime.lastSupplementDetail()}};
                }
            }
            if (infoJson) {
                std::cout << doc.dump(2) << "\n";
                return 0;
            }
            std::cout << "name: " << img.name << "\nkind: " << plat::script::ToString(img.kind)
                      << "\nversion: " << img.version << "\ncode: " << img.code.size()
                      << " bytes\nmetadata: " << img.metadata.size() << " bytes\n";
            for (const auto& e : doc["exports"])
                std::cout << "export " << e["name"].get<std::string>() << " "
                          << e["fingerprint"].get<std::string>() << "\n";
            if (const auto& c = doc["compiled_module"]; !c.is_null()) {
                std::cout << "against the compiled module (Consistent): "
                          << c["result"].get<std::string>();
                if (!c["detail"].get<std::string>().empty())
                    std::cout << " (" << c["detail"].get<std::string>() << ")";
                std::cout << "\n";
            }
        }
    } catch (const modimage::SourceError& e) {
        // With a line, as compilers say it, so an editor can jump there.
        std::cerr << (e.hasLine() ? "" : "shell_modimage: ") << e.what() << "\n";
        return 2;
    } catch (const std::invalid_argument& e) {
        std::cerr << "shell_modimage: " << e.what() << "\n";
        return 2;
    } catch (const Refused& e) {
        std::cerr << "shell_modimage: " << e.what() << "\n";
        return 2;
    } catch (const plat::script::ScriptError& e) {
        std::cerr << "shell_modimage: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "shell_modimage: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
