// The one reading of UTF-8 text the shell uses wherever bytes become text: a
// sequence counts only in its shortest form, outside the surrogates and at
// most U+10FFFF; any other byte is one invalid byte (U+FFFD where text is made).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace plat::engine {

// Length in bytes of the valid sequence that starts at text[i], 0 when none
// does there. When valid and `codePoint` is given, its code point is stored.
size_t Utf8SequenceLength(std::string_view text, size_t i, char32_t* codePoint = nullptr);

// `bytes` with every byte that starts no valid sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view bytes);

}  // namespace plat::engine
