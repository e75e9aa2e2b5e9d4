/*
 * Turns dotted version text into four integers and back, and orders two such texts. TryParse walks
 * the text from dot to dot, hands each piece to ParseComponent and stops at the first problem,
 * whose reason it reports. Parse turns that reason into an exception, and Compare relies on Parse
 * for both texts, so it throws as well. Nothing is kept between calls.
 */
#include "versioning/VersionString.h"

#include <array>
#include <limits>

namespace Game {

namespace {

// Compares character codes, so the result does not depend on the locale.
bool IsWhiteSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// One component: optional white space, at least one digit, optional white space.
bool ParseComponent(std::string_view piece, int32_t& out, std::string& reason) {
    size_t begin = 0;
    size_t end = piece.size();
    while (begin < end && IsWhiteSpace(piece[begin])) ++begin;
    while (end > begin && IsWhiteSpace(piece[end - 1])) --end;
    // "1..2", "1.0." and a blank text end here, so the loop below sees at least one character.
    if (begin == end) {
        reason = "empty component";
        return false;
    }
    // 64 bits wide so that the limit can be tested after the step: value is at most 2147483647
    // before it, and ten times that plus 9 still fits.
    int64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        char c = piece[i];
        if (c < '0' || c > '9') {
            reason = "component \"" + std::string(piece) + "\" is not a non-negative integer";
            return false;
        }
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<int32_t>::max()) {
            reason = "component \"" + std::string(piece) + "\" is too large";
            return false;
        }
    }
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

std::optional<VersionString> VersionString::TryParse(std::string_view text, std::string* error) {
    // A text with two components leaves the last two at -1, the mark for "not given".
    std::array<int32_t, 4> parts{0, 0, -1, -1};
    size_t count = 0;
    std::string reason;
    size_t start = 0;
    bool ok = true;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Tested before parts[count] is touched: the fifth piece of "1.2.3.4.5" would lie past the
        // array.
        if (count == parts.size()) {
            reason = "more than 4 components";
            ok = false;
            break;
        }
        if (!ParseComponent(piece, parts[count], reason)) {
            ok = false;
            break;
        }
        ++count;
        if (dot == std::string_view::npos) break;
        // After a trailing dot start equals the text's length, which substr still accepts; the
        // empty piece is then refused.
        start = dot + 1;
    }
    if (ok && count < 2) {
        reason = "fewer than 2 components";
        ok = false;
    }
    if (!ok) {
        // `error` is written on failure only; after a success it keeps what the caller had in it.
        if (error) *error = "not a version \"" + std::string(text) + "\": " + reason;
        return std::nullopt;
    }
    return VersionString{parts[0], parts[1], parts[2], parts[3]};
}

VersionString VersionString::Parse(std::string_view text) {
    std::string error;
    auto v = TryParse(text, &error);
    if (!v) throw VersionFormatError(error);
    return *v;
}

int VersionString::Compare(std::string_view version1, std::string_view version2) {
    auto a = Parse(version1);
    auto b = Parse(version2);
    auto order = a <=> b;
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string VersionString::ToString() const {
    // Appended piece by piece: gcc 12 takes "." + temporary for an overlapping copy.
    std::string s = std::to_string(major);
    s += '.';
    s += std::to_string(minor);
    // A revision is printed only after a build, since "1.0" followed by the revision alone would
    // read back as a build.
    if (build >= 0) {
        s += '.';
        s += std::to_string(build);
        if (revision >= 0) {
            s += '.';
            s += std::to_string(revision);
        }
    }
    return s;
}

}  // namespace Game
