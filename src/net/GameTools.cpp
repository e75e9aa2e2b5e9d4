/*
 * Builds random UUID text by filling every position with a hex digit and then overwriting the
 * fixed ones.
 */
#include "net/GameTools.h"

#include "platform/engine/Engine.h"

namespace Kavri::Tools {
namespace {
constexpr const char* kHex = "0123456789abcdef";
}

std::string GameTools::GenerateUUID() {
    auto& engine = plat::engine::Engine::Current();
    std::vector<std::string> chars(36);
    // assign(1, c) rather than assigning temporaries: gcc 12 warns falsely (-Wrestrict) there.
    for (auto& c : chars) c.assign(1, kHex[engine.RandomRange(0, 16)]);
    chars[14].assign(1, '4');
    // Keeps the two low bits of the digit drawn and sets the top one, leaving 8, 9, a or b: "7"
    // gives 3, then 11, so "b". The position counts the dashes.
    chars[19].assign(1, kHex[(HexValue(chars[19][0]) & 3) | 8]);
    for (size_t dash : {8, 13, 18, 23}) chars[dash].assign(1, '-');
    return Concat(chars);
}

std::string GameTools::Concat(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

int GameTools::HexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return 0;
}

}  // namespace Kavri::Tools
