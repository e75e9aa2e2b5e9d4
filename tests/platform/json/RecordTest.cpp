/*
 * Round trips C++ structs through JSON text and checks what a read does with missing, unknown,
 * repeated and wrongly typed keys. SHELL_JSON_RECORD gives a struct its mapping, ToJson and
 * FromJson use it, and ReadInto and FromValue apply it to an already parsed Value. A field of the
 * wrong type costs one log line, not the whole read, so those tests open a ScopedLogCapture before
 * they parse. Text that is not a JSON object throws instead. Many checks compare a whole Outer
 * with kDefaultOuter, which has to match the initialisers of Outer.
 */
#include "platform/json/Record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/engine/Log.h"

namespace mapper_test {

struct Inner {
    // An Inner made for a list element starts from these values, while Outer.inner starts as
    // {"in", 1}. The tests use the difference to see which default was kept.
    std::optional<std::string> name;
    int32_t n = 0;
};
SHELL_JSON_RECORD(Inner, name, n)

struct Outer {
    // Non-zero defaults such as 7, -1 and "def" let a test tell a field that kept its default from
    // one that was merely zeroed. Changing one means changing kDefaultOuter too.
    bool flag = false;
    int32_t i32 = 7;
    int64_t i64 = -1;
    double d = 0.5;
    std::string s = "def";
    std::optional<std::string> opt;
    // Set by default, so a missing key (stays "keep") and an explicit null (becomes absent) give
    // different results.
    std::optional<std::string> optDef = "keep";
    Inner inner{"in", 1};
    std::vector<Inner> list;
    std::optional<std::vector<Inner>> maybeList;
};
SHELL_JSON_RECORD(Outer, flag, i32, i64, d, s, opt, optDef, inner, list, maybeList)

struct Holder {
    struct Nested {
        bool a = false;
        std::vector<std::string> tags;
    };
};
// The qualified name given here is also the one that shows up in log lines, as in
// "Holder::Nested.a".
SHELL_JSON_RECORD(Holder::Nested, a, tags)

}  // namespace mapper_test

namespace plat::json {
namespace {

using mapper_test::Holder;
using mapper_test::Inner;
using mapper_test::Outer;

// Short, stable test names in ctest (the default would print raw bytes).
std::string Printable(std::string_view text) {
    std::string out;
    // The cast is needed because isalnum is undefined for negative values, and char may be signed.
    // For example {"i32":"5"} becomes __i32___5__.
    for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out.substr(0, 40);
}

constexpr const char* kDefaultOuter =
    R"({"flag":false,"i32":7,"i64":-1,"d":0.5,"s":"def","opt":null,"optDef":"keep",)"
    R"("inner":{"name":"in","n":1},"list":[],"maybeList":null})";

TEST(RecordTest, WritesEveryFieldInDeclarationOrder) {
    EXPECT_EQ(ToJson(Outer{}), kDefaultOuter);
    Outer o;
    o.flag = true;
    // 2^40 does not fit 32 bits, so a write that narrowed to int32 would show.
    o.i64 = int64_t{1} << 40;
    // A double with a whole value is written as 3.0, which keeps it a double when the text is
    // parsed again.
    o.d = 3;
    // An empty string is a present value and is written as "", unlike the absent optDef below,
    // which is written as null.
    o.opt = "";
    o.optDef.reset();
    o.list = {Inner{std::nullopt, -2}, Inner{"b", 3}};
    // Makes the optional hold an empty vector, so [] is expected where an absent one gives null.
    o.maybeList.emplace();
    EXPECT_EQ(
        ToJson(o),
        R"({"flag":true,"i32":7,"i64":1099511627776,"d":3.0,"s":"def","opt":"","optDef":null,)"
        R"("inner":{"name":"in","n":1},"list":[{"name":null,"n":-2},{"name":"b","n":3}],)"
        R"("maybeList":[]})");
}

TEST(RecordTest, ReadsBackWhatItWrites) {
    Outer o;
    o.flag = true;
    // The lowest int32 is spelled as a subtraction because 2147483648 itself does not fit an int;
    // the int64 line below does the same.
    o.i32 = -2147483647 - 1;
    o.i64 = -9223372036854775807 - 1;
    o.d = -0.125;
    o.s = "quote\" and \\ and \xE5\x85\x83";
    o.opt = "x";
    o.optDef.reset();
    // The absent name has to be written as null. If the key were left out, reading would bring
    // back the default "in".
    o.inner = {std::nullopt, 9};
    o.list = {Inner{"a", 1}};
    o.maybeList = std::vector<Inner>{Inner{"m", 2}};
    Outer back = FromJson<Outer>(ToJson(o));
    // Outer has no operator==, so the two objects are compared through their text. The checks
    // after it look at fields directly, in case writing hides a loss.
    EXPECT_EQ(ToJson(back), ToJson(o));
    EXPECT_EQ(back.s, o.s);
    EXPECT_FALSE(back.optDef.has_value());
    ASSERT_TRUE(back.maybeList.has_value());
    EXPECT_EQ(back.maybeList->at(0).name, "m");
}

TEST(RecordTest, MissingKeysKeepDefaultsUnknownKeysIgnored) {
    plat::engine::ScopedLogCapture log;
    // The unknown key holds a nested array and object, so the reader has to pass over a whole
    // subtree before it reaches i32.
    Outer o = FromJson<Outer>(R"({"zzz":[1,{"deep":true}],"i32":12,"Flag":true,"inner":{"n":5}})");
    EXPECT_EQ(o.i32, 12);
    EXPECT_FALSE(o.flag);  // keys are case-sensitive
    EXPECT_EQ(o.inner.n, 5);
    EXPECT_EQ(o.inner.name, "in");  // nested record keeps its own default for a missing key
    EXPECT_EQ(o.s, "def");
    EXPECT_EQ(o.optDef, "keep");
    EXPECT_TRUE(log->Entries().empty());
    EXPECT_EQ(ToJson(FromJson<Outer>("{}")), kDefaultOuter);
}

TEST(RecordTest, NullMakesOptionalsAbsent) {
    // Of the three, only optDef starts with a value, so it is the one that proves null clears a
    // field.
    Outer o = FromJson<Outer>(R"({"optDef":null,"maybeList":null,"opt":null})");
    EXPECT_FALSE(o.optDef.has_value());
    EXPECT_FALSE(o.opt.has_value());
    EXPECT_FALSE(o.maybeList.has_value());
}

TEST(RecordTest, RepeatedKeyLastWins) {
    EXPECT_EQ(FromJson<Outer>(R"({"i32":1,"i32":2})").i32, 2);
}

TEST(RecordTest, IntegralNumbersFitIntegerFields) {
    // 3e2 and -4.0 parse as doubles but have whole values in range, so integer fields take them.
    // The reverse works as well: the integer 2 fills a double.
    Outer o = FromJson<Outer>(R"({"i32":3e2,"i64":-4.0,"d":2})");
    EXPECT_EQ(o.i32, 300);
    EXPECT_EQ(o.i64, -4);
    EXPECT_DOUBLE_EQ(o.d, 2.0);
}

struct Mismatch {
    const char* json;
    const char* logLine;
};
void PrintTo(const Mismatch& m, std::ostream* os) {
    *os << Printable(m.json);
}

// Each row spoils one field. Comparing the full text with kDefaultOuter also shows that no
// neighbouring field was touched.
class RecordMismatch : public ::testing::TestWithParam<Mismatch> {};

TEST_P(RecordMismatch, FieldKeepsDefaultAndOneErrorIsLogged) {
    plat::engine::ScopedLogCapture log;
    Outer o = FromJson<Outer>(GetParam().json);
    EXPECT_EQ(ToJson(o), kDefaultOuter);
    auto entries = log->Entries();
    // Fatal on purpose, since entries[0] below must exist.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, plat::engine::LogLevel::Error);
    EXPECT_EQ(entries[0].message, GetParam().logLine);
}

// The word after "got" tells how the number was parsed. 2147483648 is one past int32 but fits
// int64, so it is an "integer"; 9223372036854775808 is one past int64, so it became a double and
// is a "number". For a nested field the message names the inner record first, then its place in
// the outer one.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordMismatch,
    ::testing::Values(
        Mismatch{R"({"i32":"5"})", "JSON: Outer.i32 expects int32, got string"},
        Mismatch{R"({"i32":2147483648})", "JSON: Outer.i32 expects int32, got integer"},
        Mismatch{R"({"i32":-2147483649})", "JSON: Outer.i32 expects int32, got integer"},
        Mismatch{R"({"i32":1.5})", "JSON: Outer.i32 expects int32, got number"},
        Mismatch{R"({"i64":9223372036854775808})", "JSON: Outer.i64 expects int64, got number"},
        Mismatch{R"({"i64":1e300})", "JSON: Outer.i64 expects int64, got number"},
        Mismatch{R"({"flag":1})", "JSON: Outer.flag expects bool, got integer"},
        Mismatch{R"({"flag":"true"})", "JSON: Outer.flag expects bool, got string"},
        Mismatch{R"({"d":"0.8"})", "JSON: Outer.d expects number, got string"},
        Mismatch{R"({"s":null})", "JSON: Outer.s expects string, got null"},
        Mismatch{R"({"optDef":5})", "JSON: Outer.optDef expects string or null, got integer"},
        Mismatch{R"({"inner":[]})", "JSON: Outer.inner expects object, got array"},
        Mismatch{R"({"inner":null})", "JSON: Outer.inner expects object, got null"},
        Mismatch{R"({"list":{}})", "JSON: Outer.list expects array, got object"},
        Mismatch{R"({"maybeList":"[]"})",
                 "JSON: Outer.maybeList expects array or null, got string"},
        Mismatch{R"({"inner":{"n":"x"}})",
                 "JSON: Inner.n expects int32, got string (at Outer.inner)"},
        Mismatch{R"({"inner":{"name":false}})",
                 "JSON: Inner.name expects string or null, got bool (at Outer.inner)"}));

TEST(RecordTest, WrongElementIsLeftOutOthersKept) {
    plat::engine::ScopedLogCapture log;
    // The 5 at index 1 is dropped, so the third input element ends up at o.list[1] while the log
    // still counts by input position and says list[2]. A bad field inside an element does not drop
    // it: n falls back to 0 and name is read.
    Outer o = FromJson<Outer>(R"({"list":[{"n":1},5,{"n":"bad","name":"c"}]})");
    ASSERT_EQ(o.list.size(), 2u);
    EXPECT_EQ(o.list[0].n, 1);
    EXPECT_EQ(o.list[1].n, 0);
    EXPECT_EQ(o.list[1].name, "c");
    EXPECT_EQ(log->Messages(),
              (std::vector<std::string>{
                  "JSON: Outer.list[1] expects object, got integer; element left out",
                  "JSON: Inner.n expects int32, got string (at Outer.list[2])"}));
}

TEST(RecordTest, WrongTypeAfterGoodValueKeepsTheGoodOne) {
    plat::engine::ScopedLogCapture log;
    // The second i32 is refused, so the field keeps the 1 already stored rather than going back to
    // its default 7.
    EXPECT_EQ(FromJson<Outer>(R"({"i32":1,"i32":"2"})").i32, 1);
    EXPECT_EQ(log->Entries().size(), 1u);
}

TEST(RecordTest, NestedTypeAndVectorOfText) {
    auto n = FromJson<Holder::Nested>(R"({"a":true,"tags":["x","y"]})");
    EXPECT_TRUE(n.a);
    EXPECT_EQ(n.tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(ToJson(n), R"({"a":true,"tags":["x","y"]})");
    plat::engine::ScopedLogCapture log;
    FromJson<Holder::Nested>(R"({"a":"no"})");
    EXPECT_TRUE(log->Contains("JSON: Holder::Nested.a expects bool, got string"));
}

TEST(RecordTest, NotJsonOrNotAnObjectIsParseError) {
    // Some of these are valid JSON, such as [] and 3, but their top level is not an object, and
    // FromJson reports that as ParseError too. The last one is cut off before its closing brace.
    for (const char* text : {"", "not json", "[]", "null", "\"{}\"", "3", "{\"a\":1"}) {
        EXPECT_THROW(FromJson<Outer>(text), ParseError) << text;
        EXPECT_FALSE(TryFromJson<Outer>(text).has_value()) << text;
    }
    ASSERT_TRUE(TryFromJson<Outer>(R"({"i32":4})").has_value());
    EXPECT_EQ(TryFromJson<Outer>(R"({"i32":4})")->i32, 4);
}

TEST(RecordTest, ReadIntoOverwritesOnlyPresentKeys) {
    Outer o;
    o.s = "mine";
    o.i32 = 99;
    ReadInto(Value::Parse(R"({"i32":1})"), o);
    EXPECT_EQ(o.s, "mine");
    EXPECT_EQ(o.i32, 1);
    // Here the Value is already parsed, so a wrong kind is a TypeError, not a ParseError.
    EXPECT_THROW(ReadInto(Value(3), o), TypeError);
    // A member of a larger document can be mapped directly.
    Value doc = Value::Parse(R"({"code":0,"data":{"name":"d","n":4}})");
    Inner in = FromValue<Inner>(doc.At("data"));
    EXPECT_EQ(in.name, "d");
    EXPECT_EQ(in.n, 4);
    // Equality of objects depends on member order, so this also checks that name is written before
    // n, as in the document.
    EXPECT_EQ(ToValue(in), doc.At("data"));
}

}  // namespace
}  // namespace plat::json
