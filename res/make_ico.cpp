// Build tool for the Windows build, run on the build machine: writes the application icon as one
// .ico file holding every size, for the resource compiler to embed as the icon group.
//
// Usage: quorin_make_ico OUTPUT.ico
//
// Each picture is stored the classic way, as a 32-bit bottom-up DIB (straight alpha) followed by
// a 1-bit AND mask that is set where the picture is fully transparent.
#include <cstdio>
#include <fstream>
#include <vector>

#include "res/resource.h"

namespace {

constexpr uint32_t ICON_DIR_BYTES = 6;
constexpr uint32_t ICON_DIR_ENTRY_BYTES = 16;
constexpr uint32_t BITMAP_INFO_HEADER_BYTES = 40;

void Put16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    Put16(out, value & 0xFFFFu);
    Put16(out, value >> 16);
}

// One picture as the icon file stores it: header, colour rows, mask rows, both bottom-up.
std::vector<uint8_t> IconImageBytes(const std::vector<uint32_t>& argbPixels, int32_t sizePx) {
    const uint32_t size = static_cast<uint32_t>(sizePx);
    const uint32_t maskRowBytes = (size + 31) / 32 * 4;
    std::vector<uint8_t> out;
    Put32(out, BITMAP_INFO_HEADER_BYTES);
    Put32(out, size);
    Put32(out, size * 2);  // the colour picture and the mask, one above the other
    Put16(out, 1);         // planes
    Put16(out, 32);        // bits per pixel
    Put32(out, 0);         // BI_RGB
    Put32(out, size * size * 4 + maskRowBytes * size);
    for (int i = 0; i < 4; ++i) {
        Put32(out, 0);  // resolution and palette: unused
    }
    for (uint32_t row = size; row-- > 0;) {
        for (uint32_t x = 0; x < size; ++x) {
            Put32(out, argbPixels[row * size + x]);  // B, G, R, A in memory order
        }
    }
    for (uint32_t row = size; row-- > 0;) {
        std::vector<uint8_t> mask(maskRowBytes, 0);
        for (uint32_t x = 0; x < size; ++x) {
            if ((argbPixels[row * size + x] >> 24) == 0) {
                mask[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
            }
        }
        out.insert(out.end(), mask.begin(), mask.end());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.ico\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<uint8_t>> images;
    for (const int32_t sizePx : APP_ICON_SIZES_PX) {
        images.push_back(IconImageBytes(DrawAppIcon(sizePx), sizePx));
    }
    std::vector<uint8_t> file;
    Put16(file, 0);  // reserved
    Put16(file, 1);  // an icon, not a cursor
    Put16(file, static_cast<uint32_t>(images.size()));
    uint32_t offset = ICON_DIR_BYTES + ICON_DIR_ENTRY_BYTES * static_cast<uint32_t>(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        file.push_back(static_cast<uint8_t>(APP_ICON_SIZES_PX[i]));  // width, height (256 would be 0)
        file.push_back(static_cast<uint8_t>(APP_ICON_SIZES_PX[i]));
        file.push_back(0);  // no palette
        file.push_back(0);  // reserved
        Put16(file, 1);     // planes
        Put16(file, 32);    // bits per pixel
        Put32(file, static_cast<uint32_t>(images[i].size()));
        Put32(file, offset);
        offset += static_cast<uint32_t>(images[i].size());
    }
    for (const std::vector<uint8_t>& image : images) {
        file.insert(file.end(), image.begin(), image.end());
    }
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
