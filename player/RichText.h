// The label's rich-text markup as terminal colour: <color=#RRGGBB> (or #RGB,
// #RRGGBBAA, a colour name) becomes a 24-bit ANSI foreground colour, <b> bold,
// <i> italic, <u> underline; <size>, <s>, <quad>, <material> are dropped.
// Text in angle brackets that is no such tag stays as typed, as on the label.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ScreenLayout.h"

namespace player {

std::string RichTextToAnsi(std::string_view text);

// The same markup as runs of text, each with its colour (none: the label's own)
// and style, for drawing.
struct RichSpan {
    std::string text;
    std::optional<screen::Rgb> colour;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool operator==(const RichSpan&) const = default;
};
std::vector<RichSpan> RichTextSpans(std::string_view text);

}  // namespace player
