/*
 * Tests the MD5 and Base64 helpers against fixed vectors and against each other. Each MD5 row goes
 * through the file helper, the text helper, the engine's own digest and the Base64 form, so a
 * difference in letter case or encoding between them shows up. Tests that need a real file make a
 * local TempDir, write into it and pass the returned path on. The remaining tests cover input
 * split over several updates, use after the digest is taken, malformed Base64 and inputs of
 * several megabytes.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "platform/engine/Crypto.h"
#include "versioning/ByteHelper.h"
#include "versioning/MD5Helper.h"

namespace OrvModel {
namespace {

namespace fs = std::filesystem;

std::string Upper(std::string s) {
    // The cast to unsigned char is needed because toupper has undefined behaviour for negative
    // values other than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class TempDir {
public:
    TempDir() {
        // A parameterised test's name holds "/": as a path that would be a folder
        // inside a folder, and removing the inner one would leave the outer behind.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = fs::temp_directory_path() /
                ("md5_tests_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "_" + name);
        // A run that ended before its destructor leaves its folder behind; without this, the test
        // could find old files in it.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string Write(const std::string& name, const std::string& content) const {
        auto p = (path_ / name).string();
        // Binary mode keeps the bytes as given, on which the digests depend. The temporary stream
        // is closed at the end of this statement, so the file is complete before the caller gets
        // its path.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    fs::path path() const { return path_; }

private:
    fs::path path_;
};

struct Vector {
    const char* text;
    const char* hex;
};
// GoogleTest picks this up for the parameter text. Without it the struct would be dumped as raw
// bytes, which hold pointers and can differ from run to run.
void PrintTo(const Vector& v, std::ostream* os) {
    *os << std::string(v.text).size() << "_bytes";
}

class Md5Vectors : public ::testing::TestWithParam<Vector> {};

// RFC 1321 test suite plus a UTF-8 text.
INSTANTIATE_TEST_SUITE_P(
    Table, Md5Vectors,
    ::testing::Values(
        Vector{"", "d41d8cd98f00b204e9800998ecf8427e"},
        Vector{"a", "0cc175b9c0f1b6a831c399e269772661"},
        Vector{"abc", "900150983cd24fb0d6963f7d28e17f72"},
        Vector{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        Vector{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        Vector{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
               "57edf4a22be3c955ac49da2e2107b67a"},
        Vector{"\xE5\x85\x83", "c16655df815cf59b03075baa5999a2bf"}));

// The same digest comes back in two letter cases, lowercase for a file and uppercase for a text,
// so the two results can't be compared as plain strings.
TEST_P(Md5Vectors, FileIsLowercaseTextIsUppercase) {
    TempDir dir;
    std::string path = dir.Write("f.bin", GetParam().text);
    EXPECT_EQ(MD5Helper::FileMD5(path), GetParam().hex);
    EXPECT_EQ(MD5Helper::GetStrMd5(GetParam().text), Upper(GetParam().hex));
}

TEST_P(Md5Vectors, DigestInListFormIsLowercaseHex) {
    EXPECT_EQ(plat::engine::ToLowerHex(plat::engine::Md5Of(GetParam().text)), GetParam().hex);
}

TEST_P(Md5Vectors, HashIsBase64OfTheDigest) {
    std::string b64 = MD5Helper::GetMd5Hash(GetParam().text);
    // Sixteen digest bytes make five groups of three (20 characters) and one byte left over (2
    // characters and "=="), 24 in all. The assertion also protects substr below, which throws on a
    // string shorter than 22.
    ASSERT_EQ(b64.size(), 24u);
    EXPECT_EQ(b64.substr(22), "==");
    auto raw = plat::engine::Base64Decode(b64);
    EXPECT_EQ(ByteHelper::ToHex(raw, "x2"), GetParam().hex);
}

TEST(Md5HelperTest, KnownBase64Forms) {
    EXPECT_EQ(MD5Helper::GetMd5Hash(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(MD5Helper::GetMd5Hash("abc"), "kAFQmDzST7DWlj99KOF/cg==");
}

TEST(Md5HelperTest, LargeFileAcrossReadBlocks) {
    // The odd last byte leaves a short final read for a reader with, say, 1 MiB blocks: three full
    // ones and then 1 byte.
    std::string data(3 * 1024 * 1024 + 1, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31 + 7) & 0xff);
    TempDir dir;
    EXPECT_EQ(MD5Helper::FileMD5(dir.Write("big.bin", data)), "690cb03c9ddc941a0d99049b43a7794e");
}

TEST(Md5HelperTest, MissingOrUnreadableFileIsAnError) {
    TempDir dir;
    std::string missing = (dir.path() / "nope.txt").string();
    try {
        MD5Helper::FileMD5(missing);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    // On Linux a directory can be opened for reading and fails only at the read, so this reaches a
    // different error from the missing file above.
    EXPECT_THROW(MD5Helper::FileMD5(dir.path().string()), std::runtime_error);  // a directory
}

TEST(Md5StreamTest, SplitUpdatesEqualOneShot) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    // Cuts at 0 and at the full length make the first or the last piece empty; the empty update
    // between the pieces must not change the digest either.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{20}, text.size()}) {
        plat::engine::Md5 md5;
        md5.Update(text.substr(0, cut));
        md5.Update("");
        md5.Update(text.substr(cut));
        auto d = md5.Final();
        EXPECT_EQ(ByteHelper::ToHex(ByteHelper::Bytes(d.begin(), d.end()), "x2"),
                  "9e107d9d372bb6826bd81d3542a419d6")
            << cut;
    }
}

TEST(Md5StreamTest, FinalOnlyOnce) {
    plat::engine::Md5 md5;
    md5.Update("abc");
    auto d = md5.Final();
    EXPECT_EQ(ByteHelper::ToHex(ByteHelper::Bytes(d.begin(), d.end()), "x2"),
              "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_THROW(md5.Final(), std::logic_error);
    EXPECT_THROW(md5.Update("x"), std::logic_error);
}

struct B64 {
    const char* raw;
    const char* encoded;
};
void PrintTo(const B64& v, std::ostream* os) {
    *os << std::string(v.raw).size() << "_bytes";
}

class Base64Vectors : public ::testing::TestWithParam<B64> {};

// RFC 4648 section 10.
INSTANTIATE_TEST_SUITE_P(Table, Base64Vectors,
                         ::testing::Values(B64{"", ""}, B64{"f", "Zg=="}, B64{"fo", "Zm8="},
                                           B64{"foo", "Zm9v"}, B64{"foob", "Zm9vYg=="},
                                           B64{"fooba", "Zm9vYmE="}, B64{"foobar", "Zm9vYmFy"}));

TEST_P(Base64Vectors, EncodesAndDecodes) {
    std::string raw = GetParam().raw;
    EXPECT_EQ(plat::engine::Base64Encode(raw), GetParam().encoded);
    auto back = plat::engine::Base64Decode(GetParam().encoded);
    EXPECT_EQ(std::string(back.begin(), back.end()), raw);
}

TEST(Base64Test, DecodeSkipsLineBreaksRejectsMalformed) {
    auto wrapped = plat::engine::Base64Decode("Zm9v\nYmFy\r\n Zg==\n");
    EXPECT_EQ(std::string(wrapped.begin(), wrapped.end()), "foobarf");
    // In turn: padding too short, a single character with only six bits, padding in front, data
    // after padding, a character outside the alphabet, data after one "=", a lone fifth character,
    // and padding too long.
    for (const char* bad : {"Zg=", "Z===", "=Zg=", "Zg==Zg==", "Zm9*", "Zg=a", "Zm9vY", "Zg==="})
        EXPECT_THROW(plat::engine::Base64Decode(bad), std::invalid_argument) << bad;
}

TEST(Base64Test, AllByteValuesAndLargeInputRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    std::string big;
    for (int i = 0; i < 40000; ++i) big += all;  // 10 MiB: several encoder chunks
    for (const std::string* raw : {&all, &big}) {
        std::string enc = plat::engine::Base64Encode(*raw);
        // Each started group of three bytes gives four characters: 256 bytes make 86 groups, so
        // 344 characters.
        EXPECT_EQ(enc.size(), (raw->size() + 2) / 3 * 4);
        EXPECT_EQ(enc.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        auto back = plat::engine::Base64Decode(enc);
        // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of bytes.
        EXPECT_TRUE(std::string(back.begin(), back.end()) == *raw);
    }
}

}  // namespace
}  // namespace OrvModel
