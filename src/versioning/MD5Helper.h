// MD5 digests of files and texts in the three forms the shell and the
// hot-update code use. Stateless; every call is a fresh digest.
#pragma once
#include <string>
#include <string_view>

namespace OrvModel {

class MD5Helper {
public:
    MD5Helper() = delete;

    // 32 lowercase hex digits of the file's content. Throws std::runtime_error
    // naming the path when the file is missing or unreadable; the file is
    // released in every case.
    static std::string FileMD5(const std::string& filePath);
    // Standard Base64 (with "=" padding, always 24 characters) of the MD5 of
    // the text's UTF-8 bytes. Used by the request signature.
    static std::string GetMd5Hash(std::string_view input);
    // 32 uppercase hex digits of the MD5 of the text's UTF-8 bytes.
    static std::string GetStrMd5(std::string_view ConvertString);
};

}  // namespace OrvModel
