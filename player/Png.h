// PNG files of the window's pictures (libpng's simplified interface).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ScreenLayout.h"

namespace player {

// 8-bit RGB pixels, row after row, no padding.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    screen::Rgb At(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return {pixels[i], pixels[i + 1], pixels[i + 2]};
    }
};

// Writes `image` to `path` whole or not at all (a temporary file beside it, then
// renamed). Throws std::runtime_error with the cause.
void WritePng(const std::string& path, const RgbImage& image);
// Reads any PNG as 8-bit RGB. Throws std::runtime_error with the cause.
RgbImage ReadPng(const std::string& path);

}  // namespace player
