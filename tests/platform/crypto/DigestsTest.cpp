// MD5, SHA-256 and HMAC-SHA256 against the vectors of RFC 1321, FIPS 180-2 and RFC 4231,
// and the hex form the lists carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/Digests.h"

namespace {

using plat::crypto::HmacSha256Hex;
using plat::crypto::LowerHex;
using plat::crypto::Md5Hex;
using plat::crypto::Sha256Hex;

struct DigestCase {
    const char* name;
    std::string got;
    const char* expected;
};

TEST(Digests, PublishedVectors) {
    const std::string million(1000000, 'a');
    const std::vector<DigestCase> cases = {
        {"md5 empty", Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5 abc", Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {"md5 alphabet", Md5Hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b"},
        {"sha256 empty", Sha256Hex(""),
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256 abc", Sha256Hex("abc"),
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256 a million a", Sha256Hex(million),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"hmac rfc4231 case 2", HmacSha256Hex("Jefe", "what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"hmac empty key and message", HmacSha256Hex("", ""),
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(Digests, StreamedMd5EqualsTheOneShot) {
    plat::crypto::Md5 md5;
    md5.Update("abcdefghijklm");
    md5.Update("");
    md5.Update("nopqrstuvwxyz");
    EXPECT_EQ(LowerHex(md5.Final()), Md5Hex("abcdefghijklmnopqrstuvwxyz"));
    EXPECT_THROW(md5.Update("more"), std::logic_error);
    EXPECT_THROW(md5.Final(), std::logic_error);
}

TEST(Digests, LowerHexIsTwoDigitsAByteHighFirst) {
    const unsigned char bytes[] = {0x0a, 0xff, 0x00, 0x9b};
    EXPECT_EQ(LowerHex(bytes, sizeof bytes), "0aff009b");
    EXPECT_EQ(LowerHex(bytes, 0), "");
    // Bytes past a NUL count, as in a binary body.
    EXPECT_EQ(Md5Hex(std::string("a\0b", 3)), Md5Hex(std::string_view("a\0b", 3)));
    EXPECT_NE(Md5Hex(std::string("a\0b", 3)), Md5Hex("a"));
}

}  // namespace
