// quorin-frame INPUT.raw OUTPUT.png
//
// Draws the frames of a file of raw s16le mono samples as the program would: consecutive blocks
// of 2 205 samples (a shorter last block keeps its own length) on a 480 x 325 view, the
// peak-hold trace carried from block to block. Writes the last frame as a PNG and prints its
// peak, label, trace rows and peak-hold rows, one item a line. The font is the "sans-serif" face
// fontconfig finds, or the face file named by the environment variable QUORIN_FONT.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "display/display.h"
#include "platform/font.h"
#include "tools/png_file.h"

namespace {

constexpr ViewRect VIEW{0, 0, 480, 325};

// Far more than any real input (12 minutes of samples), small enough to hold in memory: an endless
// input such as /dev/zero ends with a message instead of taking the machine's memory.
constexpr size_t MAX_INPUT_BYTES = size_t{64} << 20;

// The samples of `path`, or nothing after saying on standard error why there are none.
std::optional<std::vector<int16_t>> ReadRawSamples(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "quorin-frame: cannot open %s: %s\n", path, std::strerror(errno));
        return std::nullopt;
    }
    std::vector<char> bytes;
    char chunk[65536];
    size_t got = 0;
    while (bytes.size() <= MAX_INPUT_BYTES && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "quorin-frame: cannot read %s: %s\n", path, std::strerror(error));
        return std::nullopt;
    }
    if (bytes.size() > MAX_INPUT_BYTES) {
        std::fprintf(stderr,
                     "quorin-frame: %s is larger than %zu MiB, the most it reads (12 minutes of samples)\n",
                     path, MAX_INPUT_BYTES >> 20);
        return std::nullopt;
    }
    if (bytes.empty()) {
        std::fprintf(stderr, "quorin-frame: %s is empty: there is no block to draw\n", path);
        return std::nullopt;
    }
    if (bytes.size() % 2 != 0) {
        std::fprintf(stderr,
                     "quorin-frame: %s has %zu bytes, an odd number: s16le samples take 2 bytes each\n", path,
                     bytes.size());
        return std::nullopt;
    }
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto low = static_cast<uint8_t>(bytes[2 * i]);
        const auto high = static_cast<uint8_t>(bytes[2 * i + 1]);
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
    }
    return samples;
}

void PrintRows(const char* name, const std::vector<int32_t>& rows) {
    std::printf("%s", name);
    for (const int32_t row : rows) {
        std::printf(" %d", row);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quorin-frame INPUT.raw OUTPUT.png\n");
        return 2;
    }
    const std::optional<std::vector<int16_t>> samples = ReadRawSamples(argv[1]);
    if (!samples) {
        return 1;
    }

    std::optional<Font> pinnedFont;
    const char* fontPath = std::getenv("QUORIN_FONT");
    if (fontPath != nullptr && fontPath[0] != '\0') {
        pinnedFont = Font::Load(FontFile{fontPath, 0}, TEXT_PIXEL_SIZE);
        if (!pinnedFont) {
            std::fprintf(stderr, "quorin-frame: cannot load the font QUORIN_FONT names: %s\n", fontPath);
            return 1;
        }
    }

    BackBuffer buffer(VIEW.Width(), VIEW.Height(), pinnedFont ? &*pinnedFont : SystemFont());
    PeakHoldTrace peakHold = MakePeakHoldTrace(VIEW);
    FrameResult result;
    const std::span<const int16_t> all(*samples);
    for (size_t start = 0; start < all.size(); start += CAPTURE_BUFFER_SAMPLES) {
        const size_t length = std::min(all.size() - start, static_cast<size_t>(CAPTURE_BUFFER_SAMPLES));
        RenderFrame(buffer, VIEW, all.subspan(start, length), peakHold, result);
    }

    const Surface& image = buffer.Image();
    const RgbImage png{
        image.Width(), image.Height(),
        std::vector<uint32_t>(image.Pixels(), image.Pixels() + static_cast<size_t>(image.Width()) *
                                                                   static_cast<size_t>(image.Height()))};
    std::string failure;
    if (!WritePngFile(argv[2], png, &failure)) {
        std::fprintf(stderr, "quorin-frame: cannot write %s: %s\n", argv[2], failure.c_str());
        return 1;
    }

    const SpectrumPeak& peak = result.peak;
    std::printf("peak %d %d %a %.0f\n", peak.column, peak.row, static_cast<double>(peak.level),
                static_cast<double>(peak.frequency));
    std::printf("label %s\n", FormatPeakLabel(peak).data());
    PrintRows("rows", result.rows);
    PrintRows("hold", peakHold.rows);
    // The numbers are the tool's result: losing them (a full disk, a closed pipe) is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "quorin-frame: cannot write the frame's numbers to standard output: %s\n",
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
