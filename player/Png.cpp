/*
 * Moves 8-bit RGB pictures between memory and PNG files through libpng's simplified interface.
 * Both functions turn a libpng failure into an exception that starts with the path. Writing goes
 * through a second file that is renamed at the end, so a failed write leaves an existing picture
 * as it was.
 */
#include "Png.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace player {

void WritePng(const std::string& path, const RgbImage& image) {
    // libpng is given a pointer without a length, so a short buffer would be read past its end. A
    // 960 x 540 picture needs exactly 1555200 bytes.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3)
        throw std::runtime_error(path + ": no picture to write");
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    const std::string partial = path + ".partial";
    if (!png_image_write_to_file(&png, partial.c_str(), 0, image.pixels.data(), 0, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        std::remove(partial.c_str());
        throw std::runtime_error(path + ": " + why);
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        // Read before std::remove, which may change errno.
        std::string why = std::strerror(errno);
        std::remove(partial.c_str());
        throw std::runtime_error(path + ": " + why);
    }
}

RgbImage ReadPng(const std::string& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        throw std::runtime_error(path + ": " + png.message);
    // Has to be set between the two read calls: it selects the conversion, and PNG_IMAGE_SIZE
    // depends on it.
    png.format = PNG_FORMAT_RGB;
    RgbImage image;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        throw std::runtime_error(path + ": " + why);
    }
    return image;
}

}  // namespace player
