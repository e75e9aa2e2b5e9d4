// Digest and version of one file of a three-field version file; fixed once built.
#pragma once
#include <string>

namespace Game {

class VersionFileInfo {
public:
    VersionFileInfo(std::string md5Val, std::string versionVal)
        : md5_(std::move(md5Val)), version_(std::move(versionVal)) {}
    const std::string& md5() const { return md5_; }
    const std::string& version() const { return version_; }

private:
    std::string md5_;
    std::string version_;
};

}  // namespace Game
