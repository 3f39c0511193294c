// Saving what the window shows: the CSV of a frame, the three files and their names (never
// replacing a file), a failed save, the saver thread, and the PNG format (read back with libpng
// where the build has it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/files.h"
#include "platform/program.h"
#include "tests/pinned_font.h"
#include "tests/support/analysis_blocks.h"
#include "tests/support/debug_output_capture.h"
#ifdef QUORIN_TEST_PNG_READER
#include "tools/png_file.h"
#endif

namespace {

namespace fs = std::filesystem;

// Trace rows run down to 325 here: silence comes out at row 325, the view's height. The 480
// columns give the CSV tests their 480 data lines.
constexpr ViewRect VIEW{0, 0, 480, 325};

// A frame as the renderer keeps it: `samples` analysed with a peak-hold trace that stood at
// `heldRow` everywhere before it.
ShownFrame FrameOf(const std::vector<int16_t>& samples, int32_t heldRow) {
    ShownFrame frame;
    // The copy does not grow or check the frame's buffer, so callers must pass no more samples
    // than it holds.
    std::copy(samples.begin(), samples.end(), frame.samples.begin());
    frame.count = static_cast<int32_t>(samples.size());
    frame.drawnHold.rows.assign(480, heldRow);
    // The analysis gets a copy of the trace, so whatever it does to it, drawnHold stays at
    // heldRow, the value the CSV tests expect in the held column.
    PeakHoldTrace hold = frame.drawnHold;
    AnalyseFrame(frame.Block(), VIEW, hold, frame.result);
    return frame;
}

// getline drops each newline, and one at the very end adds no empty line, so "a\nb\n" gives two
// lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Binary mode keeps every byte as it stands on the disk. A file that cannot be opened reads as an
// empty string, so a comparison with the expected content fails.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A folder of the test's own, removed at the end.
class Folder {
public:
    // The folder's path depends on the name alone, so each test needs a name of its own. Whatever
    // an interrupted run left there goes first, as it would change the stems and the listing.
    explicit Folder(const std::string& name)
        : m_path(fs::temp_directory_path() / ("quorin-save-test-" + name)) {
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~Folder() { fs::remove_all(m_path); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const fs::path& Path() const { return m_path; }
    std::string Utf8() const { return m_path.string(); }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_path)) {
            names.push_back(entry.path().filename().string());
        }
        // The directory iterator gives no fixed order, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path m_path;
};

// Three by two pixels need six colours. Pure red, green and blue would show swapped channels, and
// the unequal sides swapped dimensions; the samples include both ends of the 16-bit range.
FrameFiles SomeFiles() {
    FrameFiles files;
    files.widthPx = 3;
    files.heightPx = 2;
    files.picture = {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFFFFu, 0x000000u, 0x646464u};
    files.csv = "column\n0\n";
    files.samples = {1, -2, 32767, -32768};
    return files;
}

// ---------------------------------------------------------------------------------------------
// The CSV

TEST(FrameCsv, HeaderThenOneLinePerColumnWithTheExactLevelsAndThePeakMarked) {
    const std::vector<int16_t> tone = ToneBlock(1000.0, 4000.0);
    const ShownFrame frame = FrameOf(tone, 250);
    const std::vector<std::string> lines = Lines(FormatFrameCsv(frame, VIEW));
    ASSERT_EQ(lines.size(), 481u);
    EXPECT_EQ(lines[0], "column,frequency (Hz),level (V),trace (row),peak hold (row),peak");
    std::vector<float> levels(480);
    ExactColumnLevels(tone, VIEW, 0, levels);
    int32_t peaks = 0;
    for (int32_t i = 0; i < 480; ++i) {
        const std::string& line = lines[static_cast<size_t>(i) + 1];
        int32_t column = -1, traceRow = -1, heldRow = -1;
        double frequencyHz = 0.0, volts = -1.0;
        char peak[8] = "";
        // Five fields are enough, because an unmarked line ends after its last comma and leaves
        // `peak` empty; the marked line gives six. The width of 7 leaves room for the terminator
        // in the 8 characters.
        ASSERT_GE(std::sscanf(line.c_str(), "%d,%lf,%lf,%d,%d,%7s", &column, &frequencyHz, &volts, &traceRow,
                              &heldRow, peak),
                  5)
            << line;
        EXPECT_EQ(column, i);
        // The file has three decimals, so rounding may move a frequency by up to half of the last
        // one, 0.0005 Hz.
        EXPECT_NEAR(frequencyHz, ColumnFrequency(i, 480), 0.0005) << line;
        // Nine digits give the float level back.
        EXPECT_EQ(static_cast<float>(volts / static_cast<double>(VOLTS_PER_LEVEL)),
                  levels[static_cast<size_t>(i)])
            << line;
        EXPECT_EQ(traceRow, frame.result.rows[static_cast<size_t>(i)]) << line;
        EXPECT_EQ(heldRow, 250) << line;
        // Marks are counted over all lines, since the check at the peak's own column would not
        // notice a second mark elsewhere.
        peaks += std::string(peak) == "peak" ? 1 : 0;
        if (i == frame.result.peak.column) {
            EXPECT_EQ(std::string(peak), "peak") << line;
        }
    }
    EXPECT_EQ(peaks, 1);
    EXPECT_EQ(frame.result.peak.column, 320);
    EXPECT_EQ(lines[321].substr(0, lines[321].find(',', 4)), "320,1000.000");
}

TEST(FrameCsv, SilenceMarksNoPeak) {
    const ShownFrame frame = FrameOf(std::vector<int16_t>(CAPTURE_BUFFER_SAMPLES, 0), 325);
    const std::vector<std::string> lines = Lines(FormatFrameCsv(frame, VIEW));
    ASSERT_EQ(lines.size(), 481u);
    EXPECT_EQ(lines[1], "0,10.000,0,325,325,");
    for (size_t i = 1; i < lines.size(); ++i) {
        // A line ending in a comma has an empty last field, which is how a column without the mark
        // is written.
        EXPECT_EQ(lines[i].back(), ',') << lines[i];
    }
}

// ---------------------------------------------------------------------------------------------
// The files

TEST(FrameFiles, ThreeFilesOfOneStemHoldThePictureTheNumbersAndTheBlock) {
    const Folder folder("three");
    const FrameFiles files = SomeFiles();
    const std::string line = WriteFrameFiles("quorin", folder.Utf8(), "2026-12-17-21-45-03", files);
    const std::string stem = PathInFolder(folder.Utf8(), std::string(PROGRAM_NAME) + "-2026-12-17-21-45-03");
    EXPECT_EQ(line, "quorin: saved " + stem + ".png, .csv and .raw\n");
    EXPECT_EQ(folder.Names(),
              (std::vector<std::string>{"quorin-2026-12-17-21-45-03.csv", "quorin-2026-12-17-21-45-03.png",
                                        "quorin-2026-12-17-21-45-03.raw"}));
    EXPECT_EQ(ReadFile(stem + ".csv"), files.csv);
    // s16le whatever the machine.
    EXPECT_EQ(ReadFile(stem + ".raw"), std::string("\x01\x00\xFE\xFF\xFF\x7F\x00\x80", 8));
    const std::string png = ReadFile(stem + ".png");
    // The eight bytes that open every PNG file are checked even in a build without the reader,
    // which alone compares the size and the pixels.
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1A\n");
#ifdef QUORIN_TEST_PNG_READER
    const std::optional<RgbImage> image = ReadPngFile((stem + ".png").c_str());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(image->height, 2);
    EXPECT_EQ(image->pixels, files.picture);
#endif
}

// A name taken by any of the three files moves the whole save on to the next free stem; what was
// there stays as it was.
TEST(FrameFiles, NeverReplaceAFileAndTakeTheNextFreeStem) {
    const Folder folder("taken");
    const std::string stamp = "2026-01-02-03-04-05";
    const std::string base = PathInFolder(folder.Utf8(), "quorin-" + stamp);
    // One file is enough to take a stem: the .raw takes the plain one and the .png takes "-2", so
    // "-3" is the first with all three names free. Each temporary stream closes at the end of its
    // statement, so the text is on disk before the save.
    std::ofstream(base + ".raw") << "mine";
    std::ofstream(base + "-2.png") << "mine too";
    const std::string line = WriteFrameFiles("quorin", folder.Utf8(), stamp, SomeFiles());
    EXPECT_EQ(line, "quorin: saved " + base + "-3.png, .csv and .raw\n");
    EXPECT_EQ(ReadFile(base + ".raw"), "mine");
    EXPECT_EQ(ReadFile(base + "-2.png"), "mine too");
    // '-' sorts before '.', so the numbered names come ahead of the plain .raw.
    EXPECT_EQ(folder.Names(),
              (std::vector<std::string>{"quorin-" + stamp + "-2.png", "quorin-" + stamp + "-3.csv",
                                        "quorin-" + stamp + "-3.png", "quorin-" + stamp + "-3.raw",
                                        "quorin-" + stamp + ".raw"}));
    // The same second again: the next one.
    EXPECT_EQ(WriteFrameFiles("quorin", folder.Utf8(), stamp, SomeFiles()),
              "quorin: saved " + base + "-4.png, .csv and .raw\n");
}

TEST(FrameFiles, AFailedSaveSaysWhyAndLeavesNothing) {
    const Folder folder("failed");
    // This folder is never created, so the .png cannot be opened. The empty listing at the end
    // also shows that the save did not create it.
    const std::string missing = PathInFolder(folder.Utf8(), "gone");
    const std::string line = WriteFrameFiles("quorin", missing, "2026-01-02-03-04-05", SomeFiles());
    // A find that may only match at position 0 tests the beginning of the line; the reason after
    // the colon comes from the system and is left open.
    EXPECT_EQ(line.rfind(
                  "quorin: cannot save " + PathInFolder(missing, "quorin-2026-01-02-03-04-05.png") + ": ", 0),
              0u)
        << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_TRUE(folder.Names().empty());
    EXPECT_EQ(WriteFrameFiles("quorin", "", "2026-01-02-03-04-05", SomeFiles()),
              "quorin: cannot save: there is neither a pictures folder nor a home folder\n");
}

// The saver writes on its own thread, one line per save on the diagnostic output, and its end
// waits for every save handed over.
TEST(FrameSaverThread, WritesEverySaveHandedOverBeforeItGoes) {
    const Folder folder("saver");
    StartCapturingDebugOutput();
    {
        // The inner block ends the saver before the capture stops and the folder is read; without
        // it, saves could still be under way when they are counted.
        FrameSaver saver("quorin");
        for (int i = 0; i < 3; ++i) {
            saver.Save(folder.Utf8(), "2026-12-17-21-45-03", SomeFiles());
        }
    }
    const std::string lines = StopCapturingDebugOutput();
    EXPECT_EQ(folder.Names().size(), 9u);
    EXPECT_EQ(Lines(lines).size(), 3u) << lines;
    // Three saves with one stamp take the plain stem, "-2" and "-3", nine files in all. The
    // stamp's own ending, "-03.png", does not contain "-3.png", so only the third save can match.
    EXPECT_NE(lines.find("-3.png, .csv and .raw"), std::string::npos) << lines;
}

TEST(Files, LocalTimeStampHasTheNamesForm) {
    const std::string stamp = LocalTimeStamp();
    ASSERT_EQ(stamp.size(), 19u) << stamp;
    for (size_t i = 0; i < stamp.size(); ++i) {
        // The conditional binds more loosely than ||, so the five dash positions of a form like
        // 2026-12-17-21-45-03 are tested for '-' and the other fourteen for a digit.
        EXPECT_EQ(
            i == 4 || i == 7 || i == 10 || i == 13 || i == 16 ? stamp[i] == '-' : std::isdigit(stamp[i]) != 0,
            true)
            << stamp;
    }
}

}  // namespace
