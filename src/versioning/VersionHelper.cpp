/*
 * Converts between the version text and its model, using one splitter for lines and for fields.
 * Position decides the meaning: the piece after the last LF is the version, and the pieces before
 * it are entries, apart from a header in first place.
 */
#include "versioning/VersionHelper.h"

#include <vector>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "versioning/MD5Helper.h"

namespace Game {
namespace {

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        // At the last piece `at` is npos and substr cuts the huge count to the text's end. Empty
        // text thus gives one empty piece, which keeps pieces.back() valid below.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

constexpr const char* kHeaderField = "Version";

}  // namespace

void VersionHelper::ParseVersionFile(const std::string& txt,
                                     std::shared_ptr<VersionFileModel>& versionFile) {
    std::vector<std::string> pieces = Split(txt, '\n');
    if (!versionFile) versionFile = std::make_shared<VersionFileModel>();
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        if (piece.empty()) continue;
        std::vector<std::string> fields = Split(piece, ',');
        // Without this skip the two-field header would count as a malformed line and end the read.
        if (i == 0 && fields.size() == 2 && fields[0] == kHeaderField) continue;
        if (fields.size() < 3) {
            Debug::LogError("Can not parse last update file with content " + piece);
            return;
        }
        versionFile->files.Set(fields[0], VersionFileInfo(fields[1], fields[2]));
    }
    // A text that ends in LF leaves an empty version here.
    versionFile->resVersion = pieces.back();
}

std::string VersionHelper::ConvertVersionFileToString(const VersionFileModel& versionFile) {
    std::string out = std::string(kHeaderField) + "," + GameDefine::resVersion + "\n";
    for (const auto& [path, info] : versionFile.files)
        out += path + "," + info.md5() + "," + info.version() + "\n";
    out += versionFile.resVersion;
    return out;
}

std::string VersionHelper::GetMd5Val(const std::string& path) {
    return OrvModel::MD5Helper::FileMD5(path);
}

}  // namespace Game
