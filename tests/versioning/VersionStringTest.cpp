/*
 * Checks how version texts are ordered, split into components and refused. A parameterised test
 * compares each table pair in both directions, so one row also covers its mirror. Plain tests then
 * look at parsed components and hold Parse and TryParse to the same set of refused texts.
 */
#include "versioning/VersionString.h"

#include <gtest/gtest.h>

namespace {

using Game::VersionString;

struct CompareCase {
    const char* a;
    const char* b;
    int expected;  // sign
};

// GoogleTest finds this overload through the argument's type. It prints the texts quoted and
// escaped, so a trailing CR is visible in a failure.
void PrintTo(const CompareCase& c, std::ostream* os) {
    *os << testing::PrintToString(std::string(c.a)) << " vs "
        << testing::PrintToString(std::string(c.b));
}

class VersionStringCompare : public testing::TestWithParam<CompareCase> {};

TEST_P(VersionStringCompare, ThreeWay) {
    const auto& c = GetParam();
    // The result is compared as a whole, so Compare has to return exactly 1, 0 or -1, not just a
    // value of the right sign.
    EXPECT_EQ(VersionString::Compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(VersionString::Compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionStringCompare,
    testing::Values(CompareCase{"1.0.3", "1.0.2", 1},         //
                    CompareCase{"1.0.10", "1.0.9", 1},        // numeric, not text order
                    CompareCase{"1.0.3", "1.0.3", 0},         //
                    CompareCase{"1.0.3\r", "1.0.3", 0},       // CR of a CR LF list
                    CompareCase{" 1 . 0 .\t3 ", "1.0.3", 0},  // white space around each number
                    CompareCase{"1.0", "1.0.0", -1},          // missing build counts as -1
                    CompareCase{"1.0.0", "1.0.0.0", -1},      // missing revision counts as -1
                    CompareCase{"2.0", "1.99.99.99", 1},      //
                    CompareCase{"1.0.4", "1.0.3.9", 1},       //
                    CompareCase{"0.0", "0.0", 0},             //
                    CompareCase{"2147483647.0", "2147483646.9", 1}));

TEST(VersionStringParse, ComponentsAndText) {
    auto v = VersionString::Parse("1.2.3.4");
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.minor, 2);
    EXPECT_EQ(v.build, 3);
    EXPECT_EQ(v.revision, 4);
    EXPECT_EQ(v.ToString(), "1.2.3.4");
    // The line end is dropped as white space. Missing components are stored as -1 and left out of
    // the text again.
    auto two = VersionString::Parse("7.8\r\n");
    EXPECT_EQ(two.build, -1);
    EXPECT_EQ(two.revision, -1);
    EXPECT_EQ(two.ToString(), "7.8");
}

TEST(VersionStringParse, RefusesWhatIsNoVersion) {
    // Signs are refused, so a text cannot spell the -1 that marks a missing component. 2147483648
    // is one more than a 32-bit int holds.
    for (const char* bad : {"", "1", "1.", ".1", "1..2", "1.2.3.4.5", "a.b", "1.0.x", "1.-1",
                            "1.+1", "1.0 0", "2147483648.0", "1.0,3", "version"}) {
        std::string error;
        EXPECT_FALSE(VersionString::TryParse(bad, &error)) << '"' << bad << '"';
        EXPECT_NE(error.find(bad), std::string::npos) << error;
        EXPECT_THROW(VersionString::Parse(bad), Game::VersionFormatError) << '"' << bad << '"';
    }
    // A valid first text does not hide a bad second one.
    EXPECT_THROW(VersionString::Compare("1.0", "1.0.x"), Game::VersionFormatError);
}

}  // namespace
