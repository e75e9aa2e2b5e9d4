/*
 * Gives MD5 digests as text: lowercase hex for files, Base64 or uppercase hex for strings.
 */
#include "versioning/MD5Helper.h"

#include "platform/engine/Crypto.h"
#include "versioning/ByteHelper.h"

namespace OrvModel {

namespace {

ByteHelper::Bytes ToBytes(const plat::engine::Md5Digest& digest) {
    return ByteHelper::Bytes(digest.begin(), digest.end());
}

}  // namespace

std::string MD5Helper::FileMD5(const std::string& filePath) {
    return ByteHelper::ToHex(ToBytes(plat::engine::Md5File(filePath)), "x2");
}

std::string MD5Helper::GetMd5Hash(std::string_view input) {
    auto digest = plat::engine::Md5Of(input);
    // Encodes the 16 raw digest bytes, which gives 24 characters; encoding their hex text would
    // give 44 and a different value.
    return plat::engine::Base64Encode(digest.data(), digest.size());
}

std::string MD5Helper::GetStrMd5(std::string_view ConvertString) {
    return ByteHelper::ToHex(ToBytes(plat::engine::Md5Of(ConvertString)), "X2");
}

}  // namespace OrvModel
