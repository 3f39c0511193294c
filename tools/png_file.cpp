#include "tools/png_file.h"

#include <png.h>

bool WritePngFile(const char* path, const RgbImage& image) {
    std::vector<uint8_t> bytes;
    bytes.reserve(image.pixels.size() * 3);
    for (const uint32_t rgb : image.pixels) {
        bytes.push_back(static_cast<uint8_t>(rgb >> 16));
        bytes.push_back(static_cast<uint8_t>(rgb >> 8));
        bytes.push_back(static_cast<uint8_t>(rgb));
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    const int written = png_image_write_to_file(&png, path, 0, bytes.data(), 0, nullptr);
    png_image_free(&png);
    return written != 0;
}

std::optional<RgbImage> ReadPngFile(const char* path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path) == 0) {
        png_image_free(&png);
        return std::nullopt;
    }
    png.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, bytes.data(), 0, nullptr) == 0) {
        png_image_free(&png);
        return std::nullopt;
    }
    RgbImage image{static_cast<int32_t>(png.width), static_cast<int32_t>(png.height), {}};
    image.pixels.reserve(bytes.size() / 3);
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
        image.pixels.push_back((uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2]);
    }
    return image;
}
