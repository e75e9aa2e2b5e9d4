/*
 * Tests the JSON value type: parsing text, dumping it back in compact form, and reading or
 * changing the tree in between. Objects keep their members in document order, repeated keys
 * included, so a parsed object can be written back as it came. Parsing fails with a ParseError
 * that carries a byte offset, whereas using a value as the wrong kind throws TypeError. Two tables
 * of parameters cover round trips and bad text; the remaining tests build or parse small values
 * directly.
 */
#include "platform/json/Value.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace plat::json {
namespace {

// Short, stable test names in ctest (the default would print raw bytes).
std::string Printable(std::string_view text) {
    std::string out;
    // Works byte by byte, so a quoted three-byte UTF-8 character prints as five underscores: two
    // for the quotes and three for the bytes.
    for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out.substr(0, 40);
}

struct RoundTrip {
    const char* text;
    // The expected output, which differs from the input where the writer normalises: spaces go,
    // and 1e2 becomes 100.0.
    const char* dumped;
};
void PrintTo(const RoundTrip& r, std::ostream* os) {
    *os << Printable(r.text);
}

class ValueRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ValueRoundTrip, ParsesAndDumpsCompactInDocumentOrder) {
    EXPECT_EQ(Value::Parse(GetParam().text).Dump(), GetParam().dumped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValueRoundTrip,
    ::testing::Values(RoundTrip{" { \"b\" : 1 , \"a\" : [ true , false , null ] } ",
                                R"({"b":1,"a":[true,false,null]})"},
                      RoundTrip{R"({"z":{"y":{},"x":[]},"a":"s"})",
                                R"({"z":{"y":{},"x":[]},"a":"s"})"},
                      RoundTrip{"0.8", "0.8"}, RoundTrip{"1e2", "100.0"}, RoundTrip{"-2.5", "-2.5"},
                      RoundTrip{"3.0", "3.0"}, RoundTrip{"1E+20", "1e+20"},
                      RoundTrip{"9223372036854775807", "9223372036854775807"},
                      RoundTrip{"-9223372036854775808", "-9223372036854775808"},
                      RoundTrip{"18446744073709551615", "18446744073709551616.0"},
                      RoundTrip{R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
                      RoundTrip{R"("q\"b\\s\/n\nt\tc\u0001")", R"("q\"b\\s/n\nt\tc\u0001")"},
                      RoundTrip{"\"\xE5\x85\x83\"", "\"\xE5\x85\x83\""}));

TEST(ValueTest, NumberKinds) {
    EXPECT_TRUE(Value::Parse("12").IsInt());
    EXPECT_TRUE(Value::Parse("-12").IsInt());
    // A fraction or an exponent makes a number a double even if its value is whole.
    EXPECT_TRUE(Value::Parse("12.0").IsDouble());
    EXPECT_TRUE(Value::Parse("1e1").IsDouble());
    EXPECT_TRUE(Value::Parse("18446744073709551615").IsDouble());
    EXPECT_EQ(Value::Parse("-12").AsInt(), -12);
    // AsDouble also accepts an integer value; AsInt does not accept a double.
    EXPECT_DOUBLE_EQ(Value::Parse("7").AsDouble(), 7.0);
}

struct BadText {
    // A std::string rather than a const char*, because some rows contain NUL bytes in the middle.
    std::string text;
    // Zero-based byte offset where parsing stopped. It equals the text's length when the input
    // ends too early, as with "nul" and 3.
    size_t position;
};
void PrintTo(const BadText& b, std::ostream* os) {
    *os << Printable(b.text);
}

class ValueParseError : public ::testing::TestWithParam<BadText> {};

TEST_P(ValueParseError, ThrowsWithOffset) {
    try {
        Value::Parse(GetParam().text);
        // Reached only if Parse accepted the text, since a ParseError jumps to the handler below.
        FAIL() << "accepted: " << GetParam().text;
    } catch (const ParseError& e) {
        EXPECT_EQ(e.position(), GetParam().position) << e.what();
        EXPECT_NE(std::string(e.what()).find("offset " + std::to_string(GetParam().position)),
                  std::string::npos)
            << e.what();
    }
}

// The offset points at the first byte that cannot continue the text: in [1,] the bracket at 3, in
// [01] the 1 after the leading zero at 2. Rows with NUL pass their length explicitly, because the
// plain constructor would stop at the first NUL. In the long row the first object fills bytes 0 to
// 18, so the NUL stands at 19 and the second object is never reached.
INSTANTIATE_TEST_SUITE_P(Table, ValueParseError,
                         ::testing::Values(BadText{"", 0}, BadText{"   ", 3}, BadText{"{", 1},
                                           BadText{"[1,]", 3}, BadText{R"({"a":1}x)", 7},
                                           BadText{"nul", 3}, BadText{"{a:1}", 1},
                                           BadText{"[1 2]", 3}, BadText{"'a'", 0},
                                           BadText{"[01]", 2}, BadText{"\"a\xff\"", 2},
                                           // A raw NUL ends nothing: refused where it stands.
                                           BadText{std::string("123\0", 4), 3},
                                           BadText{std::string("{\"is_forbid\":false}\0"
                                                               "{\"is_forbid\":true}",
                                                               38),
                                                   19},
                                           BadText{std::string("\"a\0b\"", 5), 2},
                                           BadText{std::string("\0", 1), 0},
                                           BadText{std::string(" [1]\0", 5), 4}));

TEST(ValueTest, NestingIsBounded) {
    // nested(2) gives [[]]. Exactly kMaxDepth levels are accepted and one more is refused.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(Value::Parse(nested(Value::kMaxDepth)));
    EXPECT_THROW(Value::Parse(nested(Value::kMaxDepth + 1)), ParseError);
    // Far beyond the bound: rejected, not a stack overflow.
    EXPECT_THROW(Value::Parse(std::string(1'000'000, '[')), ParseError);
}

TEST(ValueTest, MemberIsWrittenBackAsJsonText) {
    Value root = Value::Parse(R"({"code":0,"ecp":1,"data":{"url":"http://h/r/","n":[1,2.5]}})");
    EXPECT_EQ(root.At("data").Dump(), R"({"url":"http://h/r/","n":[1,2.5]})");
    EXPECT_EQ(root.At("data").At("url").Dump(), R"("http://h/r/")");
    // Find answers nullptr both for a missing key and for a value that is not an object. At throws
    // for both, with out_of_range for the first and TypeError for the second.
    EXPECT_EQ(root.Find("missing"), nullptr);
    EXPECT_THROW(root.At("missing"), std::out_of_range);
    EXPECT_EQ(root.At("ecp").Find("x"), nullptr);  // not an object
    EXPECT_THROW(root.At("ecp").At("x"), TypeError);
}

TEST(ValueTest, RepeatedKeyKeptInTextLastOneAnswersLookups) {
    Value root = Value::Parse(R"({"a":1,"b":2,"a":3})");
    // size counts both entries for "a", so it is 3 although there are two distinct keys.
    EXPECT_EQ(root.size(), 3u);
    EXPECT_EQ(root.At("a").AsInt(), 3);
    EXPECT_EQ(root.Dump(), R"({"a":1,"b":2,"a":3})");
}

TEST(ValueTest, SetReplacesInPlaceOrAppends) {
    Value v;
    // The first Set turns the null value into an object; the number further down refuses the same
    // call.
    v.Set("x", 1);
    v.Set("y", "two");
    // Replacing x keeps its place before y, although it is set last.
    v.Set("x", Value::MakeArray());
    // Find returns a pointer into v, so the append changes v itself.
    v.Find("x")->Append(true);
    EXPECT_EQ(v.Dump(), R"({"x":[true],"y":"two"})");
    Value n(5);
    EXPECT_THROW(n.Set("k", 1), TypeError);
    EXPECT_THROW(n.Append(1), TypeError);
}

TEST(ValueTest, AccessorsRefuseOtherKinds) {
    Value s("text");
    EXPECT_THROW(s.AsInt(), TypeError);
    EXPECT_THROW(s.AsBool(), TypeError);
    EXPECT_THROW(s.AsDouble(), TypeError);
    EXPECT_THROW(s.AsArray(), TypeError);
    EXPECT_THROW(Value(1.5).AsInt(), TypeError);
    EXPECT_THROW(Value().AsString(), TypeError);
    // Pointers and bools convert implicitly in C++, so a careless overload set could pick the
    // wrong constructor for these two.
    EXPECT_EQ(Value(true).type(), Value::Type::Bool);   // not taken as an integer
    EXPECT_EQ(Value("x").type(), Value::Type::String);  // not taken as a bool
}

TEST(ValueTest, DumpAlwaysValidJson) {
    // JSON has no form for NaN or infinity, so both are written as null.
    EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()).Dump(), "null");
    EXPECT_EQ(Value(std::numeric_limits<double>::infinity()).Dump(), "null");
    EXPECT_EQ(Value(0.1).Dump(), "0.1");
    EXPECT_EQ(Value(3.0).Dump(), "3.0");
    EXPECT_EQ(Value(std::string("a\0b", 3)).Dump(), R"("a\u0000b")");
    // Stray, overlong, surrogate and truncated sequences each become U+FFFD.
    const std::string bad =
        "a\xff"
        "b\xC0\xAF"
        "c\xED\xA0\x80"
        "d\xE5\x85";
    // Each bad byte gives its own U+FFFD: 1 for the stray byte, 2 for the overlong form, 3 for the
    // surrogate and 2 for the cut-off end, 8 in all. The literals are split because a hex escape
    // would otherwise swallow a following letter such as b.
    std::string dumped = Value(bad).Dump();
    EXPECT_NO_THROW(Value::Parse(dumped));
    EXPECT_EQ(dumped,
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD"
              "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "d\xEF\xBF\xBD\xEF\xBF\xBD\"");
    EXPECT_EQ(Value("\xF0\x9F\x98\x80").Dump(), "\"\xF0\x9F\x98\x80\"");
}

TEST(ValueTest, EqualityIsStructural) {
    EXPECT_EQ(Value::Parse(R"({"a":[1,"x",null]})"), Value::Parse(R"( {"a" : [1, "x", null]} )"));
    // Member order counts in equality, though whitespace does not, and 1 differs from 1.0 because
    // their kinds differ.
    EXPECT_NE(Value::Parse(R"({"a":1,"b":2})"), Value::Parse(R"({"b":2,"a":1})"));
    EXPECT_NE(Value(1), Value(1.0));
}

}  // namespace
}  // namespace plat::json
