/*
 * Formats floats as short culture-neutral text and fills numbered placeholders in a format string.
 * FormatText scans left to right, copying plain characters, folding doubled braces into one and
 * replacing each item with its padded argument. Malformed items and missing arguments throw
 * std::invalid_argument, so no partial text is returned.
 */
#include "platform/engine/TextFormat.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace plat::engine {

std::string FormatFloat(float value) {
    if (std::isnan(value)) return "NaN";
    // Infinity and NaN are handled before snprintf, which would spell them INF and NAN.
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0) return "0";  // also -0
    // %G with precision 7 is the same general form: fixed for exponents -5 < e < 7,
    // else d.ddddddE+XX with at least two exponent digits; trailing zeros dropped.
    char buf[32];
    // Seven significant digits: 0.1f gives "0.1", 1234567 stays as it is, and 12345678 becomes
    // "1.234568E+07".
    std::snprintf(buf, sizeof buf, "%.7G", static_cast<double>(value));
    return buf;
}

std::string FormatText(std::string_view format, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(format.size() + 16);
    size_t i = 0;
    while (i < format.size()) {
        char ch = format[i];
        if (ch == '}') {
            // Outside an item a closing brace is valid only when doubled; both characters are
            // consumed and one is written.
            if (i + 1 < format.size() && format[i + 1] == '}') {
                out += '}';
                i += 2;
                continue;
            }
            throw std::invalid_argument("format: lone '}' in \"" + std::string(format) + "\"");
        }
        if (ch != '{') {
            out += ch;
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '{') {
            out += '{';
            i += 2;
            continue;
        }
        // The first closing brace ends the item, so a doubled brace inside a format part is not an
        // escape.
        size_t close = format.find('}', i + 1);
        if (close == std::string_view::npos)
            throw std::invalid_argument("format: unclosed '{' in \"" + std::string(format) + "\"");
        std::string_view item = format.substr(i + 1, close - i - 1);
        // {index[,alignment][:format]}; the arguments are texts, so a format part has no effect.
        std::string_view spec = item.substr(0, item.find(':'));
        // For {1,-5:X} the item is "1,-5:X", spec is "1,-5", indexText is "1" and alignText is
        // "-5".
        std::string_view indexText = spec.substr(0, spec.find(','));
        std::string_view alignText =
            spec.size() > indexText.size() ? spec.substr(indexText.size() + 1) : std::string_view();
        auto parseInt = [&](std::string_view s, bool allowSign) -> long {
            while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
            while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
            bool negative = false;
            if (allowSign && !s.empty() && s.front() == '-') {
                negative = true;
                s.remove_prefix(1);
            }
            // Runs after spaces and the sign are removed, so a lone "-" is refused as empty. The
            // limit of six digits keeps v at 999999 or less, which rules out overflow and bounds
            // the padding.
            if (s.empty() || s.size() > 6)
                throw std::invalid_argument("format: bad item {" + std::string(item) + "}");
            long v = 0;
            for (char c : s) {
                if (c < '0' || c > '9')
                    throw std::invalid_argument("format: bad item {" + std::string(item) + "}");
                v = v * 10 + (c - '0');
            }
            return negative ? -v : v;
        };
        long index = parseInt(indexText, false);
        if (index < 0 || static_cast<size_t>(index) >= args.size())
            throw std::invalid_argument("format: no argument for {" + std::to_string(index) + "}");
        const std::string& arg = args[static_cast<size_t>(index)];
        // Comparing the sizes tells "{0}" from "{0,}": the first has no comma and gets 0, the
        // second reaches parseInt with empty text and throws.
        long align =
            alignText.empty() && spec.size() == indexText.size() ? 0 : parseInt(alignText, true);
        size_t width = static_cast<size_t>(align < 0 ? -align : align);
        // With "abc", {0,5} pads two spaces on the left and {0,-5} two on the right. An argument
        // longer than the width is written in full, and the test keeps the unsigned subtraction
        // from wrapping.
        size_t pad = width > arg.size() ? width - arg.size() : 0;
        if (align > 0) out.append(pad, ' ');
        out += arg;
        if (align < 0) out.append(pad, ' ');
        i = close + 1;
    }
    return out;
}

}  // namespace plat::engine
