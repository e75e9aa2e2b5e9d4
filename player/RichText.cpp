/*
 * Reads the label's markup once and gives it in two forms. RichTextToAnsi scans the text, keeps a
 * stack of open tags and writes terminal escapes; RichTextSpans runs it and reads those escapes
 * back into styled runs. The two are therefore coupled: an escape added to the first must also be
 * understood by the second, or it is lost in the window.
 */
#include "RichText.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace player {

namespace {

struct Rgb {
    int r, g, b;
};

std::optional<int> HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Colour names match in lower case only. No value means that the tag is accepted but changes
// nothing.
std::optional<Rgb> ParseColour(std::string_view v) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    if (!v.empty() && v.front() == '#') {
        v.remove_prefix(1);
        std::vector<int> d;
        for (char c : v) {
            auto h = HexDigit(c);
            if (!h) return std::nullopt;
            d.push_back(*h);
        }
        // One digit stands for two equal ones, hence 17: F gives 15 * 17 = 255 and 8 gives 136,
        // which is 0x88. A fourth digit, the alpha, must be a hex digit but is not used.
        if (d.size() == 3 || d.size() == 4) return Rgb{d[0] * 17, d[1] * 17, d[2] * 17};
        // "#1E88E5" gives 1 * 16 + 14 = 30, then 136 and 229. Digits seven and eight are alpha and
        // are ignored.
        if (d.size() == 6 || d.size() == 8)
            return Rgb{d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]};
        return std::nullopt;
    }
    static constexpr std::array<std::pair<std::string_view, Rgb>, 12> kNames = {{
        {"black", {0, 0, 0}},
        {"blue", {0, 0, 255}},
        {"green", {0, 128, 0}},
        {"orange", {255, 128, 0}},
        {"purple", {160, 32, 240}},
        {"red", {255, 0, 0}},
        {"white", {255, 255, 255}},
        {"yellow", {255, 255, 0}},
        {"cyan", {0, 255, 255}},
        {"grey", {128, 128, 128}},
        {"lime", {0, 255, 0}},
        {"magenta", {255, 0, 255}},
    }};
    for (const auto& [name, rgb] : kNames)
        if (v == name) return rgb;
    return std::nullopt;
}

// One open tag: its name and the escape that turns it on ("" for dropped tags).
struct Open {
    std::string name;
    std::string on;
};

// Closing one tag resets everything and then turns the remaining tags on again, outermost first,
// so that the innermost colour wins.
std::string Restore(const std::vector<Open>& open) {
    std::string s = "\x1b[0m";
    for (const auto& o : open) s += o.on;
    return s;
}

}  // namespace

// Broken markup never fails: text that is no known tag is copied, and tags left open are ended
// with the text.
std::string RichTextToAnsi(std::string_view text) {
    std::string out;
    std::vector<Open> open;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            out += text[i++];
            continue;
        }
        size_t close = text.find('>', i + 1);
        // Without another '>' no tag can follow, so the rest is plain text.
        if (close == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        std::string_view tag = text.substr(i + 1, close - i - 1);
        bool closing = !tag.empty() && tag.front() == '/';
        if (closing) tag.remove_prefix(1);
        size_t eq = tag.find('=');
        // With no '=' the position is npos, and substr then takes the whole tag as its name.
        std::string_view name = tag.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? "" : tag.substr(eq + 1);
        bool known = name == "b" || name == "i" || name == "u" || name == "s" || name == "size" ||
                     name == "color" || name == "quad" || name == "material";
        // A value is refused on b, i, u and s, so "<b=1>" is shown as text.
        bool valueOk = (eq == std::string_view::npos) ||
                       (name == "color" || name == "size" || name == "material" || name == "quad");
        // Only the '<' is copied and the scan goes on right behind it, so a tag further in is
        // still found: in "<x <b>y" the "<x " is text and the <b> works.
        if (!known || !valueOk || (closing && eq != std::string_view::npos)) {
            out += text[i++];  // not a tag: shown as typed
            continue;
        }
        i = close + 1;
        if (closing) {
            // Close the innermost open tag of that name; a stray closing tag is dropped.
            for (size_t k = open.size(); k-- > 0;) {
                // Tags opened after the matching one stay open. "<color=red>a<b>b</color>c"
                // therefore writes a reset and bold again before the c.
                if (open[k].name == name) {
                    bool hadEffect = !open[k].on.empty();
                    open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
                    if (hadEffect) out += Restore(open);
                    break;
                }
            }
            continue;
        }
        // Not put on the stack, as it encloses no text; a "</quad>" finds no partner and is
        // dropped.
        if (name == "quad") continue;  // an inline image: nothing to draw here
        std::string on;
        if (name == "b") on = "\x1b[1m";
        if (name == "i") on = "\x1b[3m";
        if (name == "u") on = "\x1b[4m";
        if (name == "color") {
            // With an unreadable colour `on` stays empty, yet the tag is still pushed. Otherwise
            // its closing tag would close an outer colour.
            if (auto rgb = ParseColour(value))
                on = "\x1b[38;2;" + std::to_string(rgb->r) + ";" + std::to_string(rgb->g) + ";" +
                     std::to_string(rgb->b) + "m";
        }
        out += on;
        open.push_back({std::string(name), on});
    }
    // Without this reset an unclosed tag would style whatever the terminal prints next. Text with
    // no effect open gets no extra escape.
    bool anyOn = false;
    for (const auto& o : open) anyOn = anyOn || !o.on.empty();
    if (anyOn) out += "\x1b[0m";
    return out;
}

std::vector<RichSpan> RichTextSpans(std::string_view text) {
    // Read back from the terminal form, so both forms come from one reading of
    // the markup: its escapes are only reset, bold, italic, underline and 24-bit colour.
    const std::string ansi = RichTextToAnsi(text);
    std::vector<RichSpan> spans;
    RichSpan style;
    // Must run before the style changes, since the collected text belongs to the old one. Empty
    // runs make no span, so empty text gives an empty list.
    auto flush = [&] {
        if (style.text.empty()) return;
        spans.push_back(style);
        style.text.clear();
    };
    for (size_t i = 0; i < ansi.size();) {
        if (ansi.compare(i, 2, "\x1b[") != 0) {
            style.text += ansi[i++];
            continue;
        }
        size_t end = ansi.find('m', i);
        if (end == std::string::npos) break;
        std::string code = ansi.substr(i + 2, end - i - 2);
        i = end + 1;
        flush();
        // A reset clears all styles at once; the codes of the tags still open follow it and build
        // the style up again.
        if (code == "0") {
            style = RichSpan{};
        } else if (code == "1") {
            style.bold = true;
        } else if (code == "3") {
            style.italic = true;
        } else if (code == "4") {
            style.underline = true;
        } else if (code.rfind("38;2;", 0) == 0) {
            // The offset 5 skips "38;2;". The numbers come from ParseColour and lie in 0..255, so
            // the casts lose nothing.
            int r = 0, g = 0, b = 0;
            if (std::sscanf(code.c_str() + 5, "%d;%d;%d", &r, &g, &b) == 3)
                style.colour = screen::Rgb{static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                                           static_cast<uint8_t>(b)};
        }
    }
    flush();
    return spans;
}

}  // namespace player
