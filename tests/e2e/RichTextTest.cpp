// The loading label's rich text as terminal colour.
#include <gtest/gtest.h>

#include "RichText.h"

namespace {

// The name ends up in the generated test name, so each must be unique and hold letters, digits or
// underscores.
struct Case {
    const char* name;
    const char* in;
    const char* out;
};

class RichTextTest : public testing::TestWithParam<Case> {};

TEST_P(RichTextTest, Converts) {
    EXPECT_EQ(player::RichTextToAnsi(GetParam().in), GetParam().out) << GetParam().in;
}

// A short hex digit is doubled, so #f00 gives 255;0;0, and the alpha pair 80 of #00FF0080 is
// dropped. In Nested, closing the bold tag writes a full reset that clears the colour too, which
// is why red is written again before c.
const Case kCases[] = {
    {"Plain", "Game is loading", "Game is loading"},
    {"LoadingLabel", "wait...(<color=#FFFD36>40%</color>)",
     "wait...(\x1b[38;2;255;253;54m40%\x1b[0m)"},
    {"ShortHexAndAlpha", "<color=#f00>a</color><color=#00FF0080>b</color>",
     "\x1b[38;2;255;0;0ma\x1b[0m\x1b[38;2;0;255;0mb\x1b[0m"},
    {"Named", "<color=yellow>x</color>", "\x1b[38;2;255;255;0mx\x1b[0m"},
    // Closing the inner tag brings back the outer colour.
    {"Nested", "<color=red>a<b>b</b>c</color>",
     "\x1b[38;2;255;0;0ma\x1b[1mb\x1b[0m\x1b[38;2;255;0;0mc\x1b[0m"},
    {"SizeDropped", "<size=20>big</size>", "big"},
    {"UnknownTagKept", "a <x> b", "a <x> b"},
    {"LessThanKept", "1 < 2", "1 < 2"},
    {"UnclosedTagEndsReset", "<color=#000000>open", "\x1b[38;2;0;0;0mopen\x1b[0m"},
    {"BadColourKeepsText", "<color=#12>t</color>", "t"},
    {"StrayClose", "a</color>b", "ab"},
};

INSTANTIATE_TEST_SUITE_P(Table, RichTextTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
