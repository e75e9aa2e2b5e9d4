// Dotted version strings as the version lists carry them ("1.0.3", "1.0.10\r").
//
// A version has 2 to 4 components separated by "."; each component is a
// non-negative decimal integer that fits in a signed 32-bit integer, with white
// space (tab, LF, VT, FF, CR, blank) allowed before and after it, so a trailing
// CR left by a CR LF list is harmless. Components compare in the order major,
// minor, build, revision; a missing build or revision counts as -1, so 1.0 is
// lower than 1.0.0 and 1.0.0 lower than 1.0.0.0.
#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Game {

// Raised for a text that is not a dotted version; what() names the text and the reason.
class VersionFormatError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct VersionString {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = -1;     // -1: not given
    int32_t revision = -1;  // -1: not given

    // Parses `text`; throws VersionFormatError when it is not a dotted version.
    static VersionString Parse(std::string_view text);
    // As Parse, but returns nullopt and puts the reason in `error` (when given).
    static std::optional<VersionString> TryParse(std::string_view text,
                                                 std::string* error = nullptr);

    // Negative, zero or positive like any three-way comparison of the two texts;
    // throws VersionFormatError when either is not a dotted version.
    static int Compare(std::string_view version1, std::string_view version2);

    // "1.0.3" form, only the components that were given.
    std::string ToString() const;

    friend std::strong_ordering operator<=>(const VersionString&, const VersionString&) = default;
    friend bool operator==(const VersionString&, const VersionString&) = default;
};

}  // namespace Game
