#include "versioning/ByteHelper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace OrvModel {
namespace {

using Bytes = ByteHelper::Bytes;

TEST(ByteHelperTest, HexForms) {
    EXPECT_EQ(ByteHelper::ToHex(uint8_t{0x0A}), "0A");
    EXPECT_EQ(ByteHelper::ToHex(uint8_t{0}), "00");
    EXPECT_EQ(ByteHelper::ToHex(Bytes{0x0A, 0xFF}), "0AFF");
    EXPECT_EQ(ByteHelper::ToHex(Bytes{0x0A, 0xFF}, "x2"), "0aff");
    EXPECT_EQ(ByteHelper::ToHex(Bytes{0x0A, 0xFF}, "X2"), "0AFF");
    EXPECT_EQ(ByteHelper::ToHex(Bytes{}), "");
    EXPECT_EQ(ByteHelper::ToHex(Bytes{}, "x2"), "");
}

TEST(ByteHelperTest, OtherNumericFormats) {
    const Bytes b{0x05, 0xAB, 0xFF};
    EXPECT_EQ(ByteHelper::ToHex(b, "x"), "5abff");
    EXPECT_EQ(ByteHelper::ToHex(b, "X4"), "000500AB00FF");
    EXPECT_EQ(ByteHelper::ToHex(b, "D"), "5171255");
    EXPECT_EQ(ByteHelper::ToHex(b, "d3"), "005171255");
    for (const char* bad : {"", "q2", "x-1", "x2a", "N"})
        EXPECT_THROW(ByteHelper::ToHex(b, bad), std::invalid_argument) << bad;
}

TEST(ByteHelperTest, HexRange) {
    const Bytes b{0x01, 0x02, 0xAB, 0xFF};
    EXPECT_EQ(ByteHelper::ToHex(b, 1, 2), "02AB");
    EXPECT_EQ(ByteHelper::ToHex(b, 0, 4), "0102ABFF");
    EXPECT_EQ(ByteHelper::ToHex(b, 1, 0), "");
    EXPECT_EQ(ByteHelper::ToHex(Bytes{}, 1, 0), "");
    EXPECT_EQ(ByteHelper::ToHex(b, 99, -3), "");  // no byte asked for, no index checked
    EXPECT_THROW(ByteHelper::ToHex(b, 3, 2), std::out_of_range);
    EXPECT_THROW(ByteHelper::ToHex(b, -1, 1), std::out_of_range);
    EXPECT_THROW(ByteHelper::ToHex(b, 2147483647, 2147483647), std::out_of_range);
}

TEST(ByteHelperTest, DecodeUtf8) {
    const Bytes text{'a', 0xE5, 0x85, 0x83, 'z'};
    EXPECT_EQ(ByteHelper::ToStr(text), "a\xE5\x85\x83z");
    EXPECT_EQ(ByteHelper::Utf8ToStr(text), "a\xE5\x85\x83z");
    EXPECT_EQ(ByteHelper::Utf8ToStr(text, 1, 3), "\xE5\x85\x83");
    EXPECT_EQ(ByteHelper::ToStr(text, 4, 1), "z");
    EXPECT_EQ(ByteHelper::ToStr(text, 5, 0), "");
    // A range that cuts a character, and stray bytes, give U+FFFD per bad byte.
    EXPECT_EQ(ByteHelper::Utf8ToStr(text, 0, 3), "a\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(ByteHelper::ToStr(Bytes{0xFF, 'x', 0xC0, 0xAF}),
              "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(ByteHelper::ToStr(Bytes{'a', 0, 'b'}), std::string("a\0b", 3));
    EXPECT_THROW(ByteHelper::ToStr(text, 4, 2), std::out_of_range);
    EXPECT_THROW(ByteHelper::Utf8ToStr(text, -1, 1), std::out_of_range);
    EXPECT_THROW(ByteHelper::Utf8ToStr(text, 0, -1), std::out_of_range);
}

TEST(ByteHelperTest, WriteToIsLittleEndianForEveryWidth) {
    Bytes b(4, 0);
    ByteHelper::WriteTo(b, 0, int32_t{-2});
    EXPECT_EQ(b, (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    ByteHelper::WriteTo(b, 0, uint32_t{0x01020304});
    EXPECT_EQ(b, (Bytes{0x04, 0x03, 0x02, 0x01}));
    Bytes c(3, 0xEE);
    ByteHelper::WriteTo(c, 1, uint16_t{0x1234});
    EXPECT_EQ(c, (Bytes{0xEE, 0x34, 0x12}));
    ByteHelper::WriteTo(c, 0, int16_t{-32768});
    EXPECT_EQ(c, (Bytes{0x00, 0x80, 0x12}));
    ByteHelper::WriteTo(c, 2, uint8_t{0x7F});
    EXPECT_EQ(c, (Bytes{0x00, 0x80, 0x7F}));
}

TEST(ByteHelperTest, WriteToOutsideTheArrayChangesNothing) {
    Bytes b{1, 2, 3, 4};
    EXPECT_THROW(ByteHelper::WriteTo(b, 2, uint32_t{0xAABBCCDD}), std::out_of_range);
    EXPECT_THROW(ByteHelper::WriteTo(b, 3, int16_t{-1}), std::out_of_range);
    EXPECT_THROW(ByteHelper::WriteTo(b, 4, uint8_t{9}), std::out_of_range);
    EXPECT_THROW(ByteHelper::WriteTo(b, -1, uint8_t{9}), std::out_of_range);
    EXPECT_THROW(ByteHelper::WriteTo(b, 2147483647, int32_t{1}), std::out_of_range);
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4}));
    Bytes empty;
    EXPECT_THROW(ByteHelper::WriteTo(empty, 0, uint8_t{1}), std::out_of_range);
}

}  // namespace
}  // namespace OrvModel
