// The metadata of the compiled-in library modules. It lives in the tool, not
// in the app: the app's copies carry code only, and the full images that the
// tool writes bring the metadata.
#pragma once
#include <string_view>

namespace modimage {

// The metadata chunk of a compiled-in library ("" for another name).
std::string_view BuiltinMetadata(std::string_view module);

}  // namespace modimage
