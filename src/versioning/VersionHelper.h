// The three-field version file ("path,md5,version" lines, then the version) and the
// file digest of the version check.
//
// Written form (ConvertVersionFileToString):
//     "Version," + GameDefine::resVersion + LF      header line of its own
//     path + "," + md5 + "," + version + LF          one per entry, in model order
//     resVersion                                     no LF after it
// The reader skips that header when it is the first line (a first line whose first
// field is exactly "Version" and that has exactly two fields), so a written text
// reads back into the same model.
#pragma once
#include <memory>
#include <string>

#include "versioning/VersionFileModel.h"

namespace Game {

struct VersionHelper {
    VersionHelper() = delete;

    // Fills `versionFile` from `txt` (a null model is created first and handed back).
    // An existing model is not cleared. A line of fewer than three fields logs
    // "Can not parse last update file with content <line>" and ends the call: entries
    // read before it stay, resVersion keeps its old value.
    static void ParseVersionFile(const std::string& txt,
                                 std::shared_ptr<VersionFileModel>& versionFile);
    static std::string ConvertVersionFileToString(const VersionFileModel& versionFile);
    // MD5 of the file's bytes as 32 lowercase hex digits (as MD5Helper::FileMD5).
    // Throws when the file cannot be read.
    static std::string GetMd5Val(const std::string& path);
};

}  // namespace Game
