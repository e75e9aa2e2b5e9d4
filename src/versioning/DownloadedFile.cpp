#include "versioning/DownloadedFile.h"

#include "launch/Debug.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Files.h"
#include "platform/http/WebRequest.h"

namespace Game {

std::string DownloadedFile::Md5Hex(const std::vector<uint8_t>& bytes) {
    return plat::engine::ToLowerHex(plat::engine::Md5Of(bytes.data(), bytes.size()));
}

std::string DownloadedFile::Md5Hex(const plat::http::WebRequest& request) {
    if (auto digest = request.bodyMd5Hex()) return *digest;
    return Md5Hex(request.bytes());
}

bool DownloadedFile::Store(const std::string& path, const std::vector<uint8_t>& bytes,
                           plat::engine::Durability durability) {
    std::string error;
    if (!plat::engine::WriteFileAtomic(path, bytes.data(), bytes.size(), &error, durability)) {
        Debug::LogError("write download file to disk exception " + error);
        return false;
    }
    return true;
}

}  // namespace Game
