// quorin-frame [--dpi N] [--size WxH] [--] INPUT.raw OUTPUT.png
//
// Draws the frames of a file of raw s16le mono samples as the program would: consecutive blocks
// of 2 205 samples (a shorter last block keeps its own length) on the main dialog's view, the
// peak-hold trace carried from block to block. Writes the last frame as a PNG and prints its
// peak, label, trace rows and peak-hold rows, one item a line. The font is the "sans-serif" face
// fontconfig finds, or the face file named by the environment variable QUORIN_FONT.
//   --dpi N      the screen's dpi (72 to 480): the view is the dialog's size there, and the text
//                and the display's measures grow with it; 96 without it (a 480 x 325 view)
//   --size WxH   the view's size in pixels instead of the dialog's
//   --           the end of the options: what follows are the two files, whatever they begin with
// It never writes over its input, nor over an existing file that is not a PNG image.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture.h"
#include "display/display.h"
#include "platform/font.h"
#include "platform/program.h"
#include "res/resource.h"
#include "tools/png_file.h"

namespace {

constexpr char USAGE[] = "usage: quorin-frame [--dpi N] [--size WxH] [--] INPUT.raw OUTPUT.png\n";
constexpr char HELP[] =
    "Draws the frames of INPUT.raw (s16le mono samples at 44 100 Hz, 2 205 to a block) as quorin\n"
    "would, writes the last one to OUTPUT.png and prints its peak, label and rows.\n"
    "  --dpi N     the screen's dpi, 72 to 480 (96 without it: a 480 x 325 view)\n"
    "  --size WxH  the view's size in pixels, each side 1 to 8192, instead of the dialog's\n"
    "  --          the end of the options\n"
    "  --help, --version  this text, the version\n"
    "It refuses to write OUTPUT.png when it is the input file itself, or an existing file that is\n"
    "not a PNG image (a sample file named by mistake, say), or anything but a regular file.\n"
    "The font is fontconfig's \"sans-serif\" face, or the face file that QUORIN_FONT names.\n";
// The largest view drawn: far beyond any screen, small enough for the kernel tables to fit in memory.
constexpr int32_t MAX_VIEW_SIDE_PX = 8192;

// What the command line asks for.
struct Options {
    int32_t dpi = BASE_DPI;
    std::optional<PixelSize> size;
    const char* input = nullptr;
    const char* output = nullptr;
};

// The whole of `text` as a decimal int32_t; nothing when it is no number, has anything after it
// or lies beyond the type's range (no wrapping around).
std::optional<int32_t> ParseInt(std::string_view text) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The options of `argv`, or nothing after saying on standard error what is wrong with them.
std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    std::vector<const char*> files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || !argument.starts_with("--")) {
            files.push_back(argv[i]);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if ((argument == "--dpi" || argument == "--size") && i + 1 >= argc) {
            std::fprintf(stderr, "quorin-frame: %s needs a value; %s", argument.c_str(), USAGE);
            return std::nullopt;
        }
        if (argument == "--dpi") {
            const char* value = argv[++i];
            const std::optional<int32_t> dpi = ParseInt(value);
            options.dpi = dpi.value_or(0);
            if (!dpi || options.dpi < MIN_DPI || options.dpi > MAX_DPI) {
                std::fprintf(stderr, "quorin-frame: --dpi %s: give a whole number from %d to %d\n", value,
                             MIN_DPI, MAX_DPI);
                return std::nullopt;
            }
        } else if (argument == "--size") {
            const std::string_view value = argv[++i];
            const size_t x = value.find('x');
            const std::optional<int32_t> width = ParseInt(value.substr(0, x));
            const std::optional<int32_t> height =
                x == std::string_view::npos ? std::nullopt : ParseInt(value.substr(x + 1));
            const PixelSize size{width.value_or(0), height.value_or(0)};
            if (size.widthPx < 1 || size.heightPx < 1 || size.widthPx > MAX_VIEW_SIDE_PX ||
                size.heightPx > MAX_VIEW_SIDE_PX) {
                std::fprintf(stderr,
                             "quorin-frame: --size %.*s: give WIDTHxHEIGHT in pixels, each from 1 to %d\n",
                             static_cast<int>(value.size()), value.data(), MAX_VIEW_SIDE_PX);
                return std::nullopt;
            }
            options.size = size;
        } else if (argument == "--help" || argument == "--version") {
            std::fprintf(stderr, "quorin-frame: %s stands alone; %s", argument.c_str(), USAGE);
            return std::nullopt;
        } else {
            std::fprintf(stderr, "quorin-frame: unknown option %s; %s", argument.c_str(), USAGE);
            return std::nullopt;
        }
    }
    if (files.size() != 2) {
        std::fprintf(stderr, "%s", USAGE);
        return std::nullopt;
    }
    options.input = files[0];
    options.output = files[1];
    // Writing the frame over the samples would destroy them: the same file under any name.
    struct stat input {};
    struct stat output {};
    if (stat(options.input, &input) == 0 && stat(options.output, &output) == 0 && input.st_dev == output.st_dev &&
        input.st_ino == output.st_ino) {
        std::fprintf(stderr, "quorin-frame: %s is the input file itself: the frame would replace the samples\n",
                     options.output);
        return std::nullopt;
    }
    return options;
}

// --help or --version as the only argument: prints the answer and returns the exit status (1 when
// standard output could not be written); nothing for any other command line.
std::optional<int> AnswerHelpOrVersion(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "--version") != 0)) {
        return std::nullopt;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        std::printf("%s%s", USAGE, HELP);
    } else {
        std::printf("quorin-frame %s\n", PROGRAM_VERSION);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "quorin-frame: cannot write to standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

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
    if (const std::optional<int> status = AnswerHelpOrVersion(argc, argv)) {
        return *status;
    }
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) {
        return 2;
    }
    const std::optional<std::vector<int16_t>> samples = ReadRawSamples(options->input);
    if (!samples) {
        return 1;
    }
    const PixelSize size = options->size.value_or(
        DialogUnitsToPixels(MAIN_DIALOG_WIDTH_DLU, MAIN_DIALOG_HEIGHT_DLU, options->dpi));
    const ViewRect view{0, 0, size.widthPx, size.heightPx};

    std::optional<Font> pinnedFont;
    const char* fontPath = std::getenv("QUORIN_FONT");
    if (fontPath != nullptr && fontPath[0] != '\0') {
        pinnedFont = Font::Load(FontFile{fontPath, 0}, DialogFontPixelSize(options->dpi));
        if (!pinnedFont) {
            std::fprintf(stderr, "quorin-frame: cannot load the font QUORIN_FONT names: %s\n", fontPath);
            return 1;
        }
    }

    BackBuffer buffer(view.Width(), view.Height(), pinnedFont ? &*pinnedFont : SystemFont(options->dpi),
                      options->dpi);
    PeakHoldTrace peakHold = MakePeakHoldTrace(view);
    FrameResult result;
    const std::span<const int16_t> all(*samples);
    for (size_t start = 0; start < all.size(); start += CAPTURE_BUFFER_SAMPLES) {
        const size_t length = std::min(all.size() - start, static_cast<size_t>(CAPTURE_BUFFER_SAMPLES));
        RenderFrame(buffer, view, all.subspan(start, length), peakHold, result);
    }

    const Surface& image = buffer.Image();
    const RgbImage png{
        image.Width(), image.Height(),
        std::vector<uint32_t>(image.Pixels(), image.Pixels() + static_cast<size_t>(image.Width()) *
                                                                   static_cast<size_t>(image.Height()))};
    std::string failure;
    if (!WritePngFile(options->output, png, &failure)) {
        std::fprintf(stderr, "quorin-frame: cannot write %s: %s\n", options->output, failure.c_str());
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
