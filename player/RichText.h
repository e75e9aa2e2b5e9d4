// The label's rich-text markup as terminal colour: <color=#RRGGBB> (or #RGB,
// #RRGGBBAA, a colour name) becomes a 24-bit ANSI foreground colour, <b> bold,
// <i> italic, <u> underline; <size>, <s>, <quad>, <material> are dropped.
// Text in angle brackets that is no such tag stays as typed, as on the label.
#pragma once
#include <string>
#include <string_view>

namespace player {

std::string RichTextToAnsi(std::string_view text);

}  // namespace player
