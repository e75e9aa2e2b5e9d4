// Small helpers of the request builder.
#pragma once
#include <string>
#include <vector>

namespace Kavri::Tools {

class GameTools {
public:
    GameTools() = delete;
    // A random version-4 UUID in lowercase text form (36 characters, "-" at 8, 13, 18
    // and 23, "4" at 14, one of 8 9 a b at 19), from the engine's random generator.
    static std::string GenerateUUID();

private:
    static std::string Concat(const std::vector<std::string>& parts);
    static int HexValue(char digit);
};

}  // namespace Kavri::Tools
