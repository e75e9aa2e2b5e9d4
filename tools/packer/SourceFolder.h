// Writes a content source folder (sources + build.json) from code, for test
// suites and benchmarks that build real releases in temporary folders.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/ObjectTemplate.h"

namespace packer {

class SourceFolder {
public:
    // `build`: "Android" or "Level".
    SourceFolder(std::filesystem::path dir, std::string build, std::string version);

    // A raw text asset (source file = asset path).
    SourceFolder& AddText(const std::string& assetPath, std::string_view bytes,
                          std::vector<std::string> dependencies = {});
    // Described assets (source file = asset path + ".json").
    SourceFolder& AddPrefab(const std::string& assetPath, const plat::engine::ObjectTemplate& root,
                            std::vector<std::string> dependencies = {});
    SourceFolder& AddModel(const std::string& assetPath, const std::string& mesh,
                           const plat::engine::ObjectTemplate& root,
                           std::vector<std::string> dependencies = {});
    SourceFolder& AddAtlas(const std::string& assetPath, const std::vector<std::string>& sprites,
                           std::vector<std::string> dependencies = {});
    SourceFolder& AddScene(const std::string& assetPath, const std::string& sceneName,
                           const std::vector<plat::engine::ObjectTemplate>& roots,
                           std::vector<std::string> dependencies = {});
    // Replaces the dependencies of an asset added before.
    SourceFolder& SetDependencies(const std::string& assetPath,
                                  std::vector<std::string> dependencies);
    // build.json names the key source (relative paths are below the folder).
    SourceFolder& KeyFromSettings(std::string settingsFile);
    SourceFolder& KeyFromFile(std::string keyFile);
    SourceFolder& SetVersion(std::string version);
    // Drops an asset from build.json (its source file stays).
    SourceFolder& Remove(const std::string& assetPath);

    // Writes every source and build.json (sources already written are rewritten).
    void Write() const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    struct Entry {
        std::string path;
        std::string type;  // as build.json names it
        std::string source;
        std::string content;
        std::vector<std::string> dependencies;
    };
    SourceFolder& Add(Entry e);
    std::filesystem::path dir_;
    std::string build_;
    std::string version_;
    std::optional<std::pair<std::string, std::string>> key_;  // kind, path
    std::vector<Entry> entries_;
};

}  // namespace packer
