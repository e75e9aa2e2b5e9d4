/*
 * Pins down the text forms of floats and of indexed format strings with tables of inputs and exact
 * outputs. Each row is printed on failure, so a broken case can be identified without a debugger.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "platform/engine/TextFormat.h"

using namespace plat::engine;

namespace {

TEST(FormatFloat, GeneralFormWithSevenSignificantDigits) {
    struct Row {
        float value;
        const char* text;
    };
    // Exponents start outside a fixed range: 0.0001 stays plain but 1e-5 becomes "1E-05", and
    // 1234567 stays plain but the eight-digit 12345678 is rounded to "1.234568E+07". Negative zero
    // loses its sign.
    const Row rows[] = {
        {0.1f * 100, "10"},
        {0.6f * 100, "60"},
        {(0.4f + 0.2f / 3) * 100, "46.66667"},
        {0.0f, "0"},
        {-0.0f, "0"},
        {100.0f, "100"},
        {1.0f * 100, "100"},
        {-1.5f, "-1.5"},
        {0.5f, "0.5"},
        {1e10f, "1E+10"},
        {1e-5f, "1E-05"},
        {0.0001f, "0.0001"},
        {1234567.0f, "1234567"},
        {12345678.0f, "1.234568E+07"},
        {3.14159265f, "3.141593"},
        {std::numeric_limits<float>::infinity(), "Infinity"},
        {-std::numeric_limits<float>::infinity(), "-Infinity"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    };
    for (const auto& row : rows) EXPECT_EQ(FormatFloat(row.value), row.text) << row.text;
}

TEST(FormatText, ReplacesIndexedItems) {
    struct Row {
        const char* format;
        std::vector<std::string> args;
        const char* text;
    };
    // Doubled braces give one literal brace. A width pads on the left when positive and on the
    // right when negative, so "ab" at 4 becomes "  ab" and at -4 "ab  ". The F2 specifier leaves
    // the string "7" as it is.
    const std::vector<Row> rows = {
        {"{0}/{1}", {"root", "a/b.txt"}, "root/a/b.txt"},
        {"listNeedUpdate Count:{0}", {"3"}, "listNeedUpdate Count:3"},
        {"{1}{0}{1}", {"a", "b"}, "bab"},
        {"{{0}} {0}", {"x"}, "{0} x"},
        {"}}{{", {}, "}{"},
        {"[{0,4}][{0,-4}]", {"ab"}, "[  ab][ab  ]"},
        {"{0:F2}", {"7"}, "7"},
        {"none", {}, "none"},
        {"解析错误:{0}", {"no data"}, "解析错误:no data"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(FormatText(row.format, row.args), row.text) << row.format;
}

TEST(FormatText, BadFormatsThrow) {
    // One argument is passed, so index 1 is already out of range; the other formats are malformed
    // themselves.
    for (const char* f : {"{1}", "{0", "a}b", "{x}", "{}", "{-1}"})
        EXPECT_THROW(FormatText(f, {"only"}), std::invalid_argument) << f;
}

}  // namespace
