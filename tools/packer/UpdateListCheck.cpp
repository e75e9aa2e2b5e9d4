/*
 * Refuses an on-demand build that shares a file path with the update build's version list. The
 * list is read into a map from lower-cased path to the spelling it uses, and the build's manifest
 * and bundle file names are then looked up in it the same way. Clashes are gathered before
 * throwing, so one run reports them all.
 */
#include "packer/UpdateListCheck.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "packer/PackErrors.h"
#include "packer/Packer.h"
#include "platform/engine/Asset.h"

namespace packer {
namespace {

// Folds ASCII letters only and ignores the locale, so bytes of other characters stay as they are.
std::string Folded(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The paths the list names, by their folded form.
std::map<std::string, std::string> ListedPaths(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw PackError(file.string(), "cannot read the update's version list: " + SystemError());
    std::map<std::string, std::string> paths;
    bool versioned = false;
    size_t lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        // The file is read as binary, so lines ending in CRLF still carry the carriage return
        // here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const size_t comma = line.find(',');
        if (comma == std::string::npos)
            throw PackError(file.string() + ":" + std::to_string(lineNo),
                            "not a version list: a line without a comma");
        // Only the text before the first comma counts. If two paths differ just in case, emplace
        // keeps the first spelling.
        std::string path = line.substr(0, comma);
        if (path == "version")
            versioned = true;
        else
            paths.emplace(Folded(path), std::move(path));
    }
    // An empty file ends up here too, so it cannot pass as a list without clashes.
    if (!versioned) throw PackError(file.string(), "not a version list: it has no version line");
    return paths;
}

}  // namespace

void CheckAgainstUpdateList(const BuildDescription& desc, const std::filesystem::path& buildFile,
                            const std::filesystem::path& updateList) {
    const auto listed = ListedPaths(updateList);
    std::vector<std::pair<std::string, std::string>> files;  // asset name, file
    // The manifest's file name is the build name itself, so it does not go through BundleFileName.
    files.emplace_back(desc.build, desc.build);
    for (const auto& spec : desc.assets)
        files.emplace_back(spec.path, plat::engine::BundleFileName(spec.path));
    std::string clashes;
    for (const auto& [name, file] : files) {
        auto it = listed.find(Folded(file));
        if (it == listed.end()) continue;
        clashes += clashes.empty() ? "" : ", ";
        clashes += "\"" + name + "\" (" + file +
                   (it->second == file ? "" : ", listed there as " + it->second) + ")";
    }
    if (clashes.empty()) return;
    throw PackError(buildFile.string(),
                    "the update's version list " + updateList.string() + " names " + clashes +
                        " too: a file belongs to one build (both land in one folder on the "
                        "phone, and the content server has one file per path); take it out "
                        "of one of them");
}

}  // namespace packer
