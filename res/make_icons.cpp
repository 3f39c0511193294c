// Build tool: writes the application icon as PNG files for installation, one per size, so the
// desktop shows the same picture as the window.
//
// Usage: quorin_make_icons OUTPUT_DIR  (writes OUTPUT_DIR/<size>x<size>/apps/quorin.png)
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "res/resource.h"

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Writes `argbPixels` (sizePx x sizePx) to `path` as 8-bit RGBA; false on any failure.
bool WritePng(const std::filesystem::path& path, const std::vector<uint32_t>& argbPixels, int32_t sizePx) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    std::vector<png_byte> row(static_cast<size_t>(sizePx) * 4);
    // libpng reports errors by longjmp; nothing with a destructor is created after this point.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(sizePx), static_cast<png_uint_32>(sizePx), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < sizePx; ++y) {
        for (int32_t x = 0; x < sizePx; ++x) {
            const uint32_t argb = argbPixels[static_cast<size_t>(y * sizePx + x)];
            png_byte* out = &row[static_cast<size_t>(x) * 4];
            out[0] = static_cast<png_byte>(argb >> 16);
            out[1] = static_cast<png_byte>(argb >> 8);
            out[2] = static_cast<png_byte>(argb);
            out[3] = static_cast<png_byte>(argb >> 24);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    for (const int32_t sizePx : APP_ICON_SIZES_PX) {
        const std::string size = std::to_string(sizePx);
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / (size + "x" + size) / "apps";
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        if (error || !WritePng(dir / "quorin.png", DrawAppIcon(sizePx), sizePx)) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], (dir / "quorin.png").c_str());
            return 1;
        }
    }
    return 0;
}
