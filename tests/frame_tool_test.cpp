// The frame tool end to end: a raw sample file in, a PNG and the frame's numbers out, compared
// with a committed golden frame drawn with the pinned DejaVu Sans.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pinned_font.h"
#include "tools/png_file.h"

namespace {

const std::string GOLDEN_DIR = QUORIN_GOLDEN_DIR;
const std::string GOLDEN_RAW = GOLDEN_DIR + "/sine-1khz-13107.raw";
const std::string GOLDEN_PNG = GOLDEN_DIR + "/sine-1khz-13107.png";
const std::string PINNED_FONT_ENV = std::string("QUORIN_FONT=") + DEJAVU_SANS_PATH;

// The eight bytes every PNG file begins with: the tool replaces only a file that has them.
const std::string PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

struct ToolRun {
    int exitCode = -1;
    std::vector<std::string> lines;  // standard output
    std::string errors;              // standard error
};

std::string TempPath(const std::string& name) {
    return testing::TempDir() + "quorin-frame-test-" + std::to_string(getpid()) + "-" + name;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the tool through the shell: `prefix` comes before it (variables, a umask, limits) and
// `arguments` may end in redirections of its own.
ToolRun RunTool(const std::string& arguments, const std::string& prefix = PINNED_FONT_ENV) {
    const std::string errorsPath = TempPath("stderr");
    const std::string command =
        prefix + " timeout -s KILL 60 " QUORIN_FRAME_TOOL " " + arguments + " 2>" + errorsPath;
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::string output;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, got);
    }
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        run.lines.push_back(line);
    }
    run.errors = ReadFile(errorsPath);
    std::remove(errorsPath.c_str());
    return run;
}

// The numbers after `name` on its line of the tool's output.
std::vector<int32_t> Numbers(const ToolRun& run, const std::string& name) {
    std::vector<int32_t> numbers;
    for (const std::string& line : run.lines) {
        if (line.rfind(name + " ", 0) == 0) {
            std::istringstream stream(line.substr(name.size()));
            for (int32_t n = 0; stream >> n;) {
                numbers.push_back(n);
            }
        }
    }
    return numbers;
}

std::string ToneBytes(double frequencyHz, double amplitude, int32_t count) {
    std::string bytes;
    for (int32_t k = 0; k < count; ++k) {
        const auto sample =
            static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * frequencyHz * k / 44100.0)));
        bytes.push_back(static_cast<char>(static_cast<uint16_t>(sample) & 0xFF));
        bytes.push_back(static_cast<char>(static_cast<uint16_t>(sample) >> 8));
    }
    return bytes;
}

TEST(FrameTool, GoldenFrameOfAOneKilohertzTone) {
    // The fixture is what it says: 2 205 samples of a 1 kHz sine of amplitude 13 107.
    ASSERT_EQ(ReadFile(GOLDEN_RAW), ToneBytes(1000.0, 13107.0, 2205));

    const std::string png = TempPath("golden.png");
    const ToolRun run = RunTool(GOLDEN_RAW + " " + png);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[0], "peak 320 1 0x1.996816p-4 1000");
    EXPECT_EQ(run.lines[1], "label 572mV @ 1.000 kHz");
    const std::vector<int32_t> rows = Numbers(run, "rows");
    ASSERT_EQ(rows.size(), 480u);
    EXPECT_EQ(rows[320], 1);
    EXPECT_EQ(*std::min_element(rows.begin(), rows.end()), 1);
    EXPECT_EQ(Numbers(run, "hold"), rows);  // one frame: the hold is that frame's trace

    const std::optional<RgbImage> drawn = ReadPngFile(png.c_str());
    const std::optional<RgbImage> golden = ReadPngFile(GOLDEN_PNG.c_str());
    ASSERT_TRUE(drawn);
    ASSERT_TRUE(golden);
    ASSERT_EQ(drawn->width, 480);
    ASSERT_EQ(drawn->height, 325);
    ASSERT_EQ(golden->width, 480);
    ASSERT_EQ(golden->height, 325);
    int32_t mismatches = 0;
    for (size_t i = 0; i < golden->pixels.size(); ++i) {
        mismatches += drawn->pixels[i] != golden->pixels[i] ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0) << "the frame differs from " << GOLDEN_PNG
                             << "; README.md says when and how to regenerate it";
    std::remove(png.c_str());
}

// At other dpi the view is the dialog's size there (or the size asked for): one column per pixel,
// the 1 kHz line at two thirds of the width (FrequencyToX truncates), and the 1 kHz tone's marker
// on the column whose frequency lies nearest 1 kHz: 10^(1 + 3 i / W), 995.9 Hz at 373 of 560.
TEST(FrameTool, AtAnySizeTheKilohertzLineAndTheTonesMarkerFollowTheWidth) {
    const struct {
        std::string options;
        int32_t width;
        int32_t height;
        int32_t kilohertzX;
        int32_t peakColumn;
    } cases[] = {
        {"--dpi 96", 480, 325, 320, 320},
        {"--dpi 120", 560, 400, 373, 373},
        {"--dpi 144", 720, 475, 480, 480},
        {"--dpi 168", 800, 575, 533, 533},
        {"--dpi 192", 960, 625, 640, 640},
        {"--size 720x475", 720, 475, 480, 480},
        {"--dpi 192 --size 600x300", 600, 300, 400, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string png = TempPath("sized.png");
        const ToolRun run = RunTool(c.options + " " + GOLDEN_RAW + " " + png);
        ASSERT_EQ(run.exitCode, 0) << run.errors;
        EXPECT_EQ(Numbers(run, "rows").size(), static_cast<size_t>(c.width));
        const std::vector<int32_t> peak = Numbers(run, "peak");
        ASSERT_GE(peak.size(), 2u);
        EXPECT_EQ(peak[0], c.peakColumn);
        const std::optional<RgbImage> drawn = ReadPngFile(png.c_str());
        ASSERT_TRUE(drawn);
        ASSERT_EQ(drawn->width, c.width);
        ASSERT_EQ(drawn->height, c.height);
        const auto pixel = [&](int32_t x, int32_t y) {
            return drawn->pixels[static_cast<size_t>(y * c.width + x)];
        };
        // The decade line, below the labels and the trace's climb to the peak.
        EXPECT_EQ(pixel(c.kilohertzX, c.height - 2), 0x646464u);
        EXPECT_EQ(pixel(c.kilohertzX - 1, c.height - 2), 0xFFFFFFu);
        EXPECT_EQ(pixel(c.kilohertzX + 1, c.height - 2), 0xFFFFFFu);
        // The marker: one up and one left of the peak point.
        EXPECT_EQ(pixel(c.peakColumn - 1, std::max(peak[1] - 1, 0)), 0xFF0000u);
        EXPECT_EQ(pixel(c.peakColumn, peak[1]), 0xFF0000u);
        std::remove(png.c_str());
    }
}

// At 96 dpi the frame is the one drawn without options, to the byte.
TEST(FrameTool, At96DpiTheFrameIsTheOneWithoutOptions) {
    const std::string plain = TempPath("plain.png");
    const std::string at96 = TempPath("at96.png");
    const ToolRun plainRun = RunTool(GOLDEN_RAW + " " + plain);
    const ToolRun run = RunTool("--dpi 96 --size 480x325 " + GOLDEN_RAW + " " + at96);
    ASSERT_EQ(plainRun.exitCode, 0) << plainRun.errors;
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.lines, plainRun.lines);
    EXPECT_EQ(ReadFile(at96), ReadFile(plain));
    std::remove(plain.c_str());
    std::remove(at96.c_str());
}

TEST(FrameTool, CarriesThePeakHoldFromBlockToBlockAndDrawsTheShortLastBlock) {
    const std::string raw = TempPath("three-blocks.raw");
    const std::string png = TempPath("three-blocks.png");
    // A tone block, a silent block, then a silent block of only 1 000 samples.
    WriteFile(raw, ToneBytes(1000.0, 13107.0, 2205) + std::string(2 * 2205 + 2 * 1000, '\0'));
    const ToolRun run = RunTool(raw + " " + png);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[0], "peak 0 325 0x0p+0 0");
    EXPECT_EQ(run.lines[1], "label   0mV @ 0.000 kHz");
    EXPECT_EQ(Numbers(run, "rows"), std::vector<int32_t>(480, 325));
    const std::vector<int32_t> hold = Numbers(run, "hold");
    ASSERT_EQ(hold.size(), 480u);
    EXPECT_EQ(hold[320], 1);

    // The last frame shows the tone only in the pink peak-hold trace.
    const std::optional<RgbImage> image = ReadPngFile(png.c_str());
    ASSERT_TRUE(image);
    int32_t pink = 0;
    for (int32_t y = 0; y < 98; ++y) {
        for (int32_t x = 318; x < 323; ++x) {
            pink += image->pixels[static_cast<size_t>(y * 480 + x)] == 0xFFC8C8u ? 1 : 0;
        }
    }
    EXPECT_GE(pink, 2 * 97);
    EXPECT_EQ(image->pixels[324 * 480], 0xFF0000u);  // the silent frame's marker at (0, 324)
    std::remove(raw.c_str());
    std::remove(png.c_str());
}

// Above about 3 kHz the columns lie farther apart than one column's Hann window reaches (about
// 40 Hz either side), so a tone between two columns reads far below its level; past the last
// column (9 857 Hz) a tone reads next to nothing. The README quotes these figures.
TEST(FrameTool, AFullScaleToneBetweenHighColumnsReadsFarLowerThanOnAColumn) {
    const std::string raw = TempPath("high-tone.raw");
    const std::string png = TempPath("high-tone.png");
    const struct {
        double frequencyHz;
        const char* peak;  // column and row
        const char* label;
    } cases[] = {
        {9857.0, "peak 479 -487", "label 1430mV @ 9.857 kHz"},  // on the last column
        {8000.0, "peak 464 319", "label  11mV @ 7.943 kHz"},    // between 7 943 and 8 058 Hz
        {9999.0, "peak 479 325", "label   0mV @ 9.857 kHz"},    // past the last column
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequencyHz);
        WriteFile(raw, ToneBytes(c.frequencyHz, 32767.0, 2205));
        const ToolRun run = RunTool(raw + " " + png);
        ASSERT_EQ(run.exitCode, 0) << run.errors;
        ASSERT_EQ(run.lines.size(), 4u);
        EXPECT_EQ(run.lines[0].rfind(c.peak, 0), 0u) << run.lines[0];
        EXPECT_EQ(run.lines[1], c.label);
    }
    std::remove(raw.c_str());
    std::remove(png.c_str());
}

TEST(FrameTool, RefusesBadInputWithAMessage) {
    const std::string empty = TempPath("empty.raw");
    const std::string odd = TempPath("odd.raw");
    WriteFile(empty, "");
    WriteFile(odd, std::string(3, '\x01'));
    const std::string png = TempPath("refused.png");
    // Exit status 2 for a command line that makes no sense, 1 for what the files or the font hold.
    const struct {
        const char* name;
        std::string arguments;
        std::string prefix;
        const char* message;
        int exitCode;
    } cases[] = {
        {"no arguments", "", PINNED_FONT_ENV,
         "usage: quorin-frame [--dpi N] [--size WxH] [--] INPUT.raw OUTPUT.png", 2},
        {"one argument", GOLDEN_RAW, PINNED_FONT_ENV, "usage: quorin-frame", 2},
        {"an unknown option", "--scale 2 " + GOLDEN_RAW + " " + png, PINNED_FONT_ENV, "unknown option --scale", 2},
        {"help among other arguments", "--help " + GOLDEN_RAW + " " + png, PINNED_FONT_ENV, "--help stands alone",
         2},
        {"a dpi without a value", GOLDEN_RAW + " " + png + " --dpi", PINNED_FONT_ENV, "--dpi needs a value", 2},
        {"a dpi beyond the range", "--dpi 481 " + GOLDEN_RAW + " " + png, PINNED_FONT_ENV, "from 72 to 480", 2},
        {"a dpi that is no number", "--dpi 1.5 " + GOLDEN_RAW + " " + png, PINNED_FONT_ENV, "from 72 to 480", 2},
        // 2^32 + 96 and the sizes below are 480 and 325 plus multiples of 2^32: read into 32 bits
        // they wrapped around to a valid view.
        {"a dpi past 32 bits", "--dpi 4294967392 " + GOLDEN_RAW + " " + png, PINNED_FONT_ENV, "from 72 to 480",
         2},
        {"a size past 32 bits", "--size 4294967776x4294967621 " + GOLDEN_RAW + " " + png, PINNED_FONT_ENV,
         "WIDTHxHEIGHT", 2},
        {"a negative width past 32 bits", "--size -4294966816x325 " + GOLDEN_RAW + " " + png, PINNED_FONT_ENV,
         "WIDTHxHEIGHT", 2},
        {"a size with more after it", "--size 480x325x1 " + GOLDEN_RAW + " " + png, PINNED_FONT_ENV,
         "WIDTHxHEIGHT", 2},
        {"a size without a height", "--size 720 " + GOLDEN_RAW + " " + png, PINNED_FONT_ENV, "WIDTHxHEIGHT", 2},
        {"an empty view", "--size 0x475 " + GOLDEN_RAW + " " + png, PINNED_FONT_ENV, "WIDTHxHEIGHT", 2},
        {"missing file", TempPath("missing.raw") + " " + png, PINNED_FONT_ENV, "cannot open", 1},
        {"empty file", empty + " " + png, PINNED_FONT_ENV, "is empty", 1},
        {"odd byte count", odd + " " + png, PINNED_FONT_ENV, "has 3 bytes, an odd number", 1},
        {"a directory", GOLDEN_DIR + " " + png, PINNED_FONT_ENV, ": Is a directory", 1},
        {"endless input", "/dev/zero " + png, PINNED_FONT_ENV,
         "/dev/zero is larger than 64 MiB, the most it reads (12 minutes of samples)", 1},
        {"no such font", GOLDEN_RAW + " " + png, "QUORIN_FONT=/nonexistent/font.ttf", "cannot load the font", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = RunTool(c.arguments, c.prefix);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_TRUE(run.lines.empty());
        EXPECT_FALSE(std::ifstream(png).good());
    }
    std::remove(empty.c_str());
    std::remove(odd.c_str());
}

// Each entry of `folder`: its name, its type and, for a file, its contents.
std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::filesystem::file_status status = std::filesystem::symlink_status(entry.path());
        std::string line =
            entry.path().filename().string() + " type " + std::to_string(static_cast<int>(status.type()));
        if (std::filesystem::is_regular_file(status)) {
            line += ' ';
            line += ReadFile(entry.path().string());
        }
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// libpng removes the output file when a write fails: run as root against /dev/full, that took the
// device node with it. The tool writes a temporary file beside the target instead, and a failure
// leaves the target and its folder exactly as they were.
TEST(FrameTool, AFailedWriteLeavesTheTargetAndItsFolderAsTheyWere) {
    namespace fs = std::filesystem;
    const std::string folder = TempPath("out");
    fs::remove_all(folder);
    fs::create_directory(folder);
    fs::create_directory(folder + "/sub");
    ASSERT_EQ(mkfifo((folder + "/pipe").c_str(), 0644), 0);
    WriteFile(folder + "/plain", "a file, not a folder");
    WriteFile(folder + "/existing.png", PNG_SIGNATURE + "the earlier frame");
    const std::string readOnly = folder + "/read-only";
    fs::create_directory(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);

    const struct {
        const char* name;
        std::string target;
        std::string prefix;
        std::string reason;
    } cases[] = {
        {"a directory", folder + "/sub", PINNED_FONT_ENV, "it is a directory"},
        {"a pipe", folder + "/pipe", PINNED_FONT_ENV,
         "it exists and is not a regular file, so it is left alone"},
        {"a file as the folder", folder + "/plain/frame.png", PINNED_FONT_ENV,
         "cannot create a temporary file beside it: Not a directory"},
        {"no such folder", folder + "/missing/frame.png", PINNED_FONT_ENV,
         "cannot create a temporary file beside it: No such file or directory"},
        // The file size limit makes the write itself fail half-way, as a full disk would.
        {"a write that fails half-way", folder + "/existing.png",
         "trap '' XFSZ; ulimit -f 1; " + PINNED_FONT_ENV, "File too large"},
        {"a read-only folder", readOnly + "/frame.png", PINNED_FONT_ENV,
         "cannot create a temporary file beside it: Permission denied"},
    };
    const std::vector<std::string> before = Listing(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "a read-only folder" && geteuid() == 0) {
            continue;  // root writes into any folder
        }
        const ToolRun run = RunTool(GOLDEN_RAW + " " + c.target, c.prefix);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.errors, "quorin-frame: cannot write " + c.target + ": " + c.reason + "\n");
        EXPECT_TRUE(run.lines.empty());
        EXPECT_EQ(Listing(folder), before);
        EXPECT_TRUE(fs::is_empty(folder + "/sub"));
        EXPECT_TRUE(fs::is_empty(readOnly));
    }
    fs::permissions(readOnly, fs::perms::owner_all);
    fs::remove_all(folder);
}

TEST(FrameTool, ReplacesAnExistingFileWholeAndLeavesNothingElse) {
    namespace fs = std::filesystem;
    const std::string folder = TempPath("replace");
    fs::remove_all(folder);
    fs::create_directory(folder);
    const std::string png = folder + "/frame.png";
    WriteFile(png, PNG_SIGNATURE + "the earlier frame");

    // The new file gets the mode any new file gets under the caller's umask.
    const ToolRun run = RunTool(GOLDEN_RAW + " " + png, "umask 027; " + PINNED_FONT_ENV);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(ReadFile(png), ReadFile(GOLDEN_PNG));
    struct stat written {};
    ASSERT_EQ(stat(png.c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 0777, 0640u);
    EXPECT_EQ(Listing(folder).size(), 1u);
    fs::remove_all(folder);
}

// The output is never the input under any name, nor an existing file that is not a PNG image:
// each refusal is one line, and every file stays as it was.
TEST(FrameTool, NeverWritesOverItsInputNorAFileThatIsNoPng) {
    namespace fs = std::filesystem;
    const std::string folder = TempPath("refuse");
    fs::remove_all(folder);
    fs::create_directory(folder);
    const std::string samples = folder + "/tone.raw";
    const std::string linked = folder + "/linked.raw";
    const std::string frame = folder + "/frame.png";
    const std::string empty = folder + "/empty.png";
    fs::copy_file(GOLDEN_RAW, samples);
    fs::create_hard_link(samples, linked);
    // An even-sized PNG file, which reads as samples: the arguments given the wrong way round.
    WriteFile(frame, ReadFile(GOLDEN_PNG).substr(0, ReadFile(GOLDEN_PNG).size() & ~size_t{1}));
    WriteFile(empty, "");
    const struct {
        const char* name;
        std::string arguments;
        int exitCode;
        std::string message;
    } cases[] = {
        {"the same file", samples + " " + samples, 2,
         "quorin-frame: " + samples + " is the input file itself: the frame would replace the samples\n"},
        {"the same file by another name", samples + " " + linked, 2,
         "quorin-frame: " + linked + " is the input file itself: the frame would replace the samples\n"},
        {"the arguments swapped", frame + " " + samples, 1,
         "quorin-frame: cannot write " + samples + ": it exists and is not a PNG file, so it is left alone\n"},
        {"an empty file", samples + " " + empty, 1,
         "quorin-frame: cannot write " + empty + ": it exists and is not a PNG file, so it is left alone\n"},
    };
    const std::vector<std::string> before = Listing(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.errors, c.message);
        EXPECT_TRUE(run.lines.empty());
        EXPECT_EQ(Listing(folder), before);
    }
    fs::remove_all(folder);
}

// --help and --version are answered on standard output, as quorin answers them; "--" ends the
// options, so that a file whose name begins with "--" can be named; and an output name of the
// longest length a file system allows is written (its temporary file is named shortly).
TEST(FrameTool, AnswersHelpAndVersionTakesDoubleDashAndLongNames) {
    namespace fs = std::filesystem;
    const ToolRun help = RunTool("--help");
    EXPECT_EQ(help.exitCode, 0) << help.errors;
    ASSERT_FALSE(help.lines.empty());
    EXPECT_EQ(help.lines[0], "usage: quorin-frame [--dpi N] [--size WxH] [--] INPUT.raw OUTPUT.png");
    const std::string helpText = std::accumulate(help.lines.begin(), help.lines.end(), std::string(),
                                                 [](std::string all, const std::string& line) { return all + line + "\n"; });
    EXPECT_NE(helpText.find("It refuses to write OUTPUT.png when it is the input file itself"), std::string::npos)
        << helpText;
    EXPECT_EQ(help.errors, "");

    const ToolRun version = RunTool("--version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.lines, std::vector<std::string>{"quorin-frame " QUORIN_VERSION});

    const std::string folder = TempPath("names");
    fs::remove_all(folder);
    fs::create_directory(folder);
    const std::string dashed = folder + "/--tone.raw";
    fs::copy_file(GOLDEN_RAW, dashed);
    const ToolRun afterDoubleDash = RunTool("-- " + dashed + " " + folder + "/--frame.png");
    EXPECT_EQ(afterDoubleDash.exitCode, 0) << afterDoubleDash.errors;
    EXPECT_EQ(ReadFile(folder + "/--frame.png"), ReadFile(GOLDEN_PNG));

    const std::string longName = folder + "/" + std::string(NAME_MAX - 4, 'f') + ".png";
    const ToolRun longRun = RunTool(GOLDEN_RAW + " " + longName);
    EXPECT_EQ(longRun.exitCode, 0) << longRun.errors;
    EXPECT_EQ(ReadFile(longName), ReadFile(GOLDEN_PNG));
    EXPECT_EQ(Listing(folder).size(), 3u) << "a temporary file was left";
    fs::remove_all(folder);
}

TEST(FrameTool, FailsWhenTheNumbersCannotBeWritten) {
    const std::string png = TempPath("numbers.png");
    const ToolRun run = RunTool(GOLDEN_RAW + " " + png + " >/dev/full");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errors,
              "quorin-frame: cannot write the frame's numbers to standard output: No space left on device\n");
    std::remove(png.c_str());
}

}  // namespace
