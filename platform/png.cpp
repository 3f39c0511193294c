// The PNG format, as the program's saves and the frame tool write it: a signature, one header chunk, one
// data chunk of the zlib stream of the filtered rows, and the end chunk; each chunk with its CRC.

#include <zlib.h>

#include <array>

#include "platform/files.h"

namespace {

void PutBigEndian32(std::vector<uint8_t>& bytes, uint32_t value) {
    bytes.push_back(static_cast<uint8_t>(value >> 24));
    bytes.push_back(static_cast<uint8_t>(value >> 16));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
}

// Appends the chunk of `type` holding `data`: its length, type, data and the CRC of type and data.
void PutChunk(std::vector<uint8_t>& bytes, const char (&type)[5], std::span<const uint8_t> data) {
    PutBigEndian32(bytes, static_cast<uint32_t>(data.size()));
    const size_t typeAt = bytes.size();
    bytes.insert(bytes.end(), type, type + 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, bytes.data() + typeAt, static_cast<uInt>(bytes.size() - typeAt));
    PutBigEndian32(bytes, static_cast<uint32_t>(crc));
}

}  // namespace

std::vector<uint8_t> EncodePng(const uint32_t* rgbPixels, int32_t widthPx, int32_t heightPx) {
    const auto width = static_cast<size_t>(widthPx);
    const auto height = static_cast<size_t>(heightPx);
    // Each row: filter type 0 (none), then red, green, blue. The spectrum's picture is mostly runs
    // of white and a few grid colours, which zlib packs without a filter's help.
    std::vector<uint8_t> rows;
    rows.reserve(height * (1 + width * 3));
    for (size_t y = 0; y < height; ++y) {
        rows.push_back(0);
        for (size_t x = 0; x < width; ++x) {
            const uint32_t rgb = rgbPixels[y * width + x];
            rows.push_back(static_cast<uint8_t>(rgb >> 16));
            rows.push_back(static_cast<uint8_t>(rgb >> 8));
            rows.push_back(static_cast<uint8_t>(rgb));
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        return {};
    }
    packed.resize(packedSize);

    std::vector<uint8_t> header;
    PutBigEndian32(header, static_cast<uint32_t>(widthPx));
    PutBigEndian32(header, static_cast<uint32_t>(heightPx));
    // 8 bits a channel, colour type 2 (RGB), deflate, adaptive filtering, no interlace.
    header.insert(header.end(), {8, 2, 0, 0, 0});

    constexpr std::array<uint8_t, 8> SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> png(SIGNATURE.begin(), SIGNATURE.end());
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", packed);
    PutChunk(png, "IEND", {});
    return png;
}
