// Whole images as PNG files (8-bit RGB), for the frame tool and the tests that check its output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// An image of 0x00RRGGBB pixels, row-major.
struct RgbImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;
};

// Any thread: writes `image` to `path` through a new temporary file in the same folder, renamed onto
// `path` once complete, so `path` is either the whole new image or what it was before. Replaces only
// a regular file that holds a PNG image (by its signature). False if the file cannot be written,
// with the reason in `*failure` when given.
bool WritePngFile(const char* path, const RgbImage& image, std::string* failure = nullptr);

// Any thread: the image in the PNG file at `path`, or nothing if it cannot be read.
std::optional<RgbImage> ReadPngFile(const char* path);
