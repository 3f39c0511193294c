// Build tool: writes the application icon for installation, as a PNG file per size and a
// scalable SVG, so the desktop shows the same picture as the window. The files are named for the
// program's desktop id, as the desktop entry's Icon= names them.
//
// Usage: quorin_make_icons OUTPUT_DIR  (writes OUTPUT_DIR/<size>x<size>/apps/<id>.png and
//        OUTPUT_DIR/scalable/apps/<id>.svg)
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/program.h"
#include "res/resource.h"

namespace {

// Writes `argbPixels` (sizePx x sizePx, straight alpha) to `path` as 8-bit RGBA; false on failure.
bool WritePng(const std::filesystem::path& path, const std::vector<uint32_t>& argbPixels, int32_t sizePx) {
    std::vector<uint8_t> bytes;
    bytes.reserve(argbPixels.size() * 4);
    for (const uint32_t argb : argbPixels) {
        bytes.push_back(static_cast<uint8_t>(argb >> 16));
        bytes.push_back(static_cast<uint8_t>(argb >> 8));
        bytes.push_back(static_cast<uint8_t>(argb));
        bytes.push_back(static_cast<uint8_t>(argb >> 24));
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(sizePx);
    png.height = static_cast<png_uint_32>(sizePx);
    png.format = PNG_FORMAT_RGBA;
    const int written = png_image_write_to_file(&png, path.c_str(), 0, bytes.data(), 0, nullptr);
    png_image_free(&png);
    return written != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string name = PROGRAM_APP_ID;
    // Makes the folder of `path`; false when it cannot be made.
    const auto makeFolder = [](const std::filesystem::path& path) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        return !error;
    };
    for (const int32_t sizePx : INSTALLED_ICON_SIZES_PX) {
        const std::string size = std::to_string(sizePx);
        const std::filesystem::path png =
            std::filesystem::path(argv[1]) / (size + "x" + size) / "apps" / (name + ".png");
        if (!makeFolder(png) || !WritePng(png, DrawAppIcon(sizePx), sizePx)) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], png.c_str());
            return 1;
        }
    }
    const std::filesystem::path svg = std::filesystem::path(argv[1]) / "scalable" / "apps" / (name + ".svg");
    bool written = makeFolder(svg);
    if (written) {
        std::ofstream file(svg);
        file << DrawAppIconSvg();
        file.close();
        written = !file.fail();
    }
    if (!written) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], svg.c_str());
        return 1;
    }
    return 0;
}
