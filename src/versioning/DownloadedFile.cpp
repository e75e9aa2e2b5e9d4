#include "versioning/DownloadedFile.h"

#include <filesystem>
#include <system_error>

#include "versioning/LaunchFailure.h"
#include "base/Debug.h"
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
        LaunchFailures::Record(FailureKind::LocalStorage, error);
        return false;
    }
    return true;
}

size_t DownloadedFile::RemoveStaleTemporaries(const std::string& dir) {
    namespace fs = std::filesystem;
    size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        const fs::path& path = it->path();
        if (!plat::engine::IsAtomicWriteTemporary(path.filename().string())) continue;
        std::error_code removeError;
        if (fs::remove(path, removeError)) {
            ++removed;
            Debug::Log("Removed the temporary file of an interrupted write: " + path.string());
        }
    }
    return removed;
}

}  // namespace Game
