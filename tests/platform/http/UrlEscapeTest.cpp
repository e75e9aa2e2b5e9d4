/*
 * Checks that escaping and unescaping undo each other byte for byte, and that unescaping leaves
 * input it cannot decode unchanged.
 */
#include <gtest/gtest.h>

#include "platform/http/UrlEscape.h"

using plat::http::EscapeDataString;
using plat::http::UnescapeDataString;

TEST(UrlEscape, UnreservedStayOthersArePercentEncoded) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"x&y=z", "x%26y%3Dz"},
        {"a+b/c", "a%2Bb%2Fc"},
        {"\xE4\xB8\xAD", "%E4%B8%AD"},
        {"100%", "100%25"},
        {std::string("n\0l", 3), "n%00l"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeDataString(c.in), c.out) << c.in;
        EXPECT_EQ(UnescapeDataString(c.out), c.in) << c.out;
    }
}

TEST(UrlEscape, MalformedEscapesStayAsTheyAre) {
    EXPECT_EQ(UnescapeDataString("%"), "%");
    EXPECT_EQ(UnescapeDataString("%4"), "%4");
    EXPECT_EQ(UnescapeDataString("%zz"), "%zz");
    // A plus is not read as a space: the escape side writes a space as %20 and a real plus as %2B,
    // so a bare plus is plain text.
    EXPECT_EQ(UnescapeDataString("a+b"), "a+b");
}
