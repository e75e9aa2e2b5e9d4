// Argument of "showCustomToast": the style and text of a custom toast. Fixed at
// construction; written to JSON, never read back.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/json/Record.h"

namespace SDK {

struct CustomToastData {
    CustomToastData(int32_t width, int32_t height, double alpha, std::optional<std::string> tips,
                    int32_t font, int32_t rate)
        : width(width),
          height(height),
          alpha(alpha),
          tips(std::move(tips)),
          font(font),
          rate(rate) {}

    const int32_t width;
    const int32_t height;
    const double alpha;
    const std::optional<std::string> tips;
    const int32_t font;
    const int32_t rate;
};
SHELL_JSON_RECORD(CustomToastData, width, height, alpha, tips, font, rate)

}  // namespace SDK
