// The shared UTF-8 reading: which byte sequences count, and what replaces the rest.
#include <gtest/gtest.h>

#include <string>

#include "platform/engine/Utf8.h"

namespace {

using plat::engine::ReplaceInvalidUtf8;
using plat::engine::Utf8SequenceLength;

struct Case {
    const char* name;
    std::string bytes;
    size_t length;       // of the sequence at index 0
    char32_t codePoint;  // when length > 0
};

class Utf8Sequence : public testing::TestWithParam<Case> {};

TEST_P(Utf8Sequence, LengthAndCodePoint) {
    const Case& c = GetParam();
    char32_t cp = 0;
    EXPECT_EQ(Utf8SequenceLength(c.bytes, 0, &cp), c.length);
    if (c.length > 0) {
        EXPECT_EQ(cp, c.codePoint);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Sequence,
    testing::Values(Case{"Ascii", "A", 1, U'A'}, Case{"TwoBytes", "\xC3\xA9", 2, U'\u00E9'},
                    Case{"ThreeBytes", "\xE5\x85\x83", 3, U'\u5143'},
                    Case{"FourBytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
                    Case{"LoneContinuation", "\x80", 0, 0}, Case{"OverlongSlash", "\xC0\xAF", 0, 0},
                    Case{"OverlongThree", "\xE0\x80\xAF", 0, 0},
                    Case{"Surrogate", "\xED\xA0\x80", 0, 0},
                    Case{"AboveMax", "\xF4\x90\x80\x80", 0, 0},
                    Case{"F5Lead", "\xF5\x80\x80\x80", 0, 0}, Case{"CutShort", "\xE5\x85", 0, 0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Utf8Replace, EveryInvalidByteBecomesOneReplacementCharacter) {
    EXPECT_EQ(ReplaceInvalidUtf8("ok"), "ok");
    EXPECT_EQ(ReplaceInvalidUtf8("a\xFF"
                                 "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A sequence cut short: its lead byte is invalid, the next byte is read afresh.
    EXPECT_EQ(ReplaceInvalidUtf8("\xE5\x85"
                                 "x"),
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              "x");
    EXPECT_EQ(ReplaceInvalidUtf8("\xE5\x85\x83"), "\xE5\x85\x83");
}

}  // namespace
