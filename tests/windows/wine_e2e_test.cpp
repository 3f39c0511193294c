// quorin.exe end to end under Wine: a private X server (scripts/with-xvfb), a private PulseAudio
// server whose pipe source is fed a tone in real time (scripts/with-sound-server, tests/support),
// and a Wine prefix (scripts/with-wine), whose PulseAudio driver serves waveIn device 0. Each case
// is its own CTest test with servers of its own; the program always runs under `timeout -s KILL`.
// No real Windows machine was used: Wine stands in for Windows here.
//
// The cases that read the client area run with a window manager (openbox, through
// scripts/with-window-manager), so that Wine's top-level X window is the dialog's client area
// exactly. The closing cases run without
// one and with Wine drawing the frame itself (scripts/with-wine --unmanaged), so that Esc, Enter
// and Alt+F4 reach the dialog manager as keys, as on Windows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "tests/support/busy_core.h"
#include "tests/support/child_exit.h"
#include "tests/support/hung_server.h"
#include "tests/support/proc_stats.h"
#include "tests/support/tone_feeder.h"
#include "tests/support/wait_until.h"

// Xlib last: its macros (None, Bool, Status) would clash with names in the headers above.
#include "tests/support/x_connection.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int16_t TONE_AMPLITUDE = 13107;
constexpr double TONE_HZ = 1000.0;
constexpr uint32_t MARKER_RED = 0xFF0000;
constexpr uint32_t DECADE_GREY = 0x646464;
constexpr int SCREEN_WIDTH_PX = 1024;  // scripts/with-xvfb
constexpr int SCREEN_HEIGHT_PX = 768;
// The dialog is hidden at once; the dialog then looks for the capture thread's end every 100 ms,
// and the thread closes the device within its own 100 ms wait.
constexpr milliseconds CLOSE_LIMIT{500};
// Wine starts the program and opens the device in one to three seconds on this machine kind.
constexpr milliseconds START_LIMIT{20000};

const char* ProgramPath() {
    const char* path = std::getenv("QUORIN_WINDOWS_PROGRAM");
    return path != nullptr ? path : "";
}

// What a command printed on stdout.
std::string CommandOutput(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, read);
    }
    pclose(pipe);
    return text;
}

// The visible X windows titled "quorin": the dialog, and a message box of the program's.
std::vector<::Window> QuorinWindows() {
    std::istringstream ids(CommandOutput("xdotool search --onlyvisible --name '^quorin$' 2>/dev/null"));
    std::vector<::Window> windows;
    unsigned long id = 0;
    while (ids >> id) {
        windows.push_back(id);
    }
    return windows;
}

bool RunCommand(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// A process started with posix_spawnp, its output to `logPath`, killed with its process group if it
// is still running when the object goes.
class Process {
public:
    Process(std::vector<std::string> argv, const std::string& logPath) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        std::vector<char*> args;
        for (std::string& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (m_pid > 0 && !m_status) {
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return m_pid > 0; }

    // CPU seconds (user and system) of the process's first child so far: the program that
    // `timeout` runs. 0 when there is none.
    double ChildCpuSeconds() const {
        std::ifstream children("/proc/" + std::to_string(m_pid) + "/task/" + std::to_string(m_pid) +
                               "/children");
        pid_t child = 0;
        return children >> child ? StatCpuSeconds("/proc/" + std::to_string(child) + "/stat") : 0.0;
    }

    // The exit status once the process has ended within `limit`; nothing while it runs. Polls every
    // millisecond, so the moment of the end is known to that precision.
    std::optional<int> WaitForExit(milliseconds limit) {
        if (!m_status) {
            m_status = WaitForChildExit(m_pid, limit);
        }
        return m_status;
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// The client area's pixels as 0x00RRGGBB, read from the X server.
struct ClientImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> rgb;

    uint32_t At(int x, int y) const { return rgb[static_cast<size_t>(y) * static_cast<size_t>(width) + x]; }
};

ClientImage ReadWindow(::Window window) {
    XConnection x;
    ClientImage image;
    XWindowAttributes attributes{};
    if (x.Get() == nullptr || !XGetWindowAttributes(x.Get(), window, &attributes)) {
        return image;
    }
    XImage* picture =
        XGetImage(x.Get(), window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (picture == nullptr) {
        return image;
    }
    image.width = attributes.width;
    image.height = attributes.height;
    for (int y = 0; y < image.height; ++y) {
        for (int x0 = 0; x0 < image.width; ++x0) {
            image.rgb.push_back(static_cast<uint32_t>(XGetPixel(picture, x0, y)) & 0xFFFFFFu);
        }
    }
    XDestroyImage(picture);
    return image;
}

// The window's position on the screen and its size, pixels.
struct Geometry {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

Geometry GeometryOf(::Window window) {
    XConnection x;
    XWindowAttributes attributes{};
    ::Window child = 0;
    Geometry geometry;
    if (x.Get() != nullptr && XGetWindowAttributes(x.Get(), window, &attributes)) {
        XTranslateCoordinates(x.Get(), window, DefaultRootWindow(x.Get()), 0, 0, &geometry.left,
                              &geometry.top, &child);
        geometry.width = attributes.width;
        geometry.height = attributes.height;
    }
    return geometry;
}

// One run of quorin.exe under Wine: an optional tone on the private sound server's pipe source,
// the program with its Wine debug output in a file.
class WineRun {
public:
    struct Options {
        bool tone = false;
        const char* wineDebug = "-all";
    };

    explicit WineRun(const Options& options) {
        char pattern[] = "/tmp/quorin-wine-e2e.XXXXXX";
        m_folder = mkdtemp(pattern);
        if (options.tone) {
            const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
            m_feeder.emplace(fifo != nullptr ? fifo : "",
                             MakeTone(TONE_HZ, TONE_AMPLITUDE, FEEDER_RATE_HZ * 60), milliseconds(60000));
        }
        setenv("WINEDEBUG", options.wineDebug, 1);
        m_program.emplace(std::vector<std::string>{"timeout", "-s", "KILL", "60", "wine", ProgramPath()},
                          WineLogPath());
    }
    ~WineRun() {
        m_program.reset();
        m_feeder.reset();
        std::filesystem::remove_all(m_folder);
    }
    WineRun(const WineRun&) = delete;
    WineRun& operator=(const WineRun&) = delete;

    Process& Program() { return *m_program; }

    // The dialog's window, once it is shown (0 if it is not within START_LIMIT).
    ::Window WaitForDialog() {
        std::vector<::Window> windows;
        WaitUntil(
            [&] {
                windows = QuorinWindows();
                return !windows.empty();
            },
            START_LIMIT);
        return windows.empty() ? 0 : windows.front();
    }

    // Wine's debug output (and everything the program wrote to stderr) so far.
    std::string WineLog() const {
        std::ifstream file(WineLogPath());
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

private:
    std::string WineLogPath() const { return m_folder + "/wine.log"; }

    std::string m_folder;
    std::optional<ToneFeeder> m_feeder;
    std::optional<Process> m_program;
};

// Focuses the dialog, presses `keys` and returns the time from the key to the program's end.
std::optional<milliseconds> CloseWith(WineRun& run, ::Window dialog, const std::string& keys) {
    EXPECT_TRUE(RunCommand("xdotool windowfocus --sync " + std::to_string(dialog)));
    const Clock::time_point pressed = Clock::now();
    EXPECT_TRUE(RunCommand("xdotool key " + keys));
    const std::optional<int> status = run.Program().WaitForExit(milliseconds(10000));
    if (!status) {
        return std::nullopt;
    }
    EXPECT_EQ(*status, 0);
    return std::chrono::duration_cast<milliseconds>(Clock::now() - pressed);
}

// The client area once a frame with the tone's peak at `markerColumn` is on it.
ClientImage WaitForToneFrame(::Window dialog, int markerColumn) {
    ClientImage image;
    WaitUntil(
        [&] {
            image = ReadWindow(dialog);
            return image.width > markerColumn && image.At(markerColumn, 0) == MARKER_RED;
        },
        START_LIMIT);
    return image;
}

// Dark pixels of the "10 Hz" label (x 0 to 39) from row `top` down to row 19, where the vertical
// lines start: the 8-point dialog font's glyphs end above row 13 at 96 dpi and reach below it at
// 144 dpi.
int32_t LabelInkFromRow(const ClientImage& image, int top) {
    int32_t ink = 0;
    for (int y = top; y < 20; ++y) {
        for (int x = 0; x < 40; ++x) {
            ink += (image.At(x, y) & 0xFF) < 0x80 ? 1 : 0;
        }
    }
    return ink;
}

// The tone's frame: the marker and the decade lines where the arithmetic for a view of the
// client's width puts them, so the analysis tables were built for that width.
void ExpectToneFrame(const ClientImage& image) {
    const int width = image.width;
    const int markerColumn = FrequencyToX(static_cast<float>(TONE_HZ), width);
    // The 2 x 2 marker one up and left of the peak point (column, row 1).
    for (const int x : {markerColumn - 1, markerColumn}) {
        for (const int y : {0, 1}) {
            EXPECT_EQ(image.At(x, y), MARKER_RED) << x << "," << y;
        }
    }
    // The 10 Hz, 100 Hz and 1 kHz lines, below the label rows and the tone's trace.
    const int row = image.height * 2 / 3;
    for (const float hz : {10.0f, 100.0f, 1000.0f}) {
        const int x = FrequencyToX(hz, width);
        EXPECT_EQ(image.At(x, row), DECADE_GREY) << hz << " Hz at x " << x;
    }
}

TEST(WineEndToEnd, ToneShowsMarkerAndDecadeLinesAndWritesTheDiagnosticLine) {
    WineRun run({.tone = true, .wineDebug = "warn+seh"});
    const ::Window dialog = run.WaitForDialog();
    ASSERT_NE(dialog, 0u) << "no dialog; Wine said:\n" << run.WineLog();
    const Geometry client = GeometryOf(dialog);
    // 320 x 200 dialog units with Tahoma's base units at 96 dpi, 6 x 13 pixels.
    EXPECT_EQ(client.width, 480);
    EXPECT_EQ(client.height, 325);
    const ClientImage image = WaitForToneFrame(dialog, 320);
    ASSERT_EQ(image.width, 480);
    EXPECT_EQ(FrequencyToX(static_cast<float>(TONE_HZ), 480), 320);
    ExpectToneFrame(image);
    // A paint that showed nothing new waits for the capture side's wake: repainting without a
    // pause would keep a whole core busy. One frame per block costs a few per cent of one.
    const double cpuBefore = run.Program().ChildCpuSeconds();
    std::this_thread::sleep_for(milliseconds(3000));
    const double cpuShare = (run.Program().ChildCpuSeconds() - cpuBefore) / 3.0;
    std::cout << "quorin.exe used " << cpuShare * 100.0 << " % of a core\n";
    EXPECT_LT(cpuShare, 0.5);
    EXPECT_GT(LabelInkFromRow(image, 0), 0) << "no \"10 Hz\" label";
    EXPECT_EQ(LabelInkFromRow(image, 13), 0);
    // The decade lines stand at x 0, 160 and 320, as in the Linux build.
    EXPECT_EQ(image.At(0, 200), DECADE_GREY);
    EXPECT_EQ(image.At(160, 200), DECADE_GREY);
    EXPECT_EQ(image.At(320, 200), DECADE_GREY);

    // The icon reaches the window system at the large and the small icon size.
    const std::vector<uint32_t> icons = XConnection().Property32(dialog, "_NET_WM_ICON");
    std::vector<uint32_t> sizes;
    for (size_t i = 0; i + 1 < icons.size(); i += 2 + static_cast<size_t>(icons[i]) * icons[i + 1]) {
        sizes.push_back(icons[i]);
    }
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 32u), sizes.end());
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 16u), sizes.end());

    // Every 20 frames one line to the debugger, which Wine's seh channel shows.
    ASSERT_TRUE(WaitUntil([&] { return run.WineLog().find("\"processed buffers : ") != std::string::npos; },
                          milliseconds(5000)));
    const std::string log = run.WineLog();
    const size_t at = log.find("OutputDebugStringA \"processed buffers : ");
    ASSERT_NE(at, std::string::npos) << log;
    int percent = -1;
    EXPECT_EQ(std::sscanf(log.c_str() + at, "OutputDebugStringA \"processed buffers : %d%% \\n\"", &percent),
              1);
    EXPECT_GT(percent, 0);
    EXPECT_LE(percent, 100);
    EXPECT_TRUE(CloseWith(run, dialog, "Escape"));
}

TEST(WineEndToEnd, At144DpiTheDialogAndTheAnalysisGrowWithTheDialogUnits) {
    WineRun run({.tone = true});
    const ::Window dialog = run.WaitForDialog();
    ASSERT_NE(dialog, 0u) << "no dialog; Wine said:\n" << run.WineLog();
    const Geometry client = GeometryOf(dialog);
    // Tahoma at 144 dpi has base units of 9 x 19 pixels: 320 x 200 units are 720 x 475 pixels.
    EXPECT_EQ(client.width, 720);
    EXPECT_EQ(client.height, 475);
    ASSERT_EQ(FrequencyToX(static_cast<float>(TONE_HZ), 720), 480);
    const ClientImage image = WaitForToneFrame(dialog, 480);
    ASSERT_EQ(image.width, 720);
    ExpectToneFrame(image);
    // The labels are drawn in the dialog's font, which grew with the dpi too.
    EXPECT_GT(LabelInkFromRow(image, 13), 0);
    EXPECT_TRUE(CloseWith(run, dialog, "Escape"));
}

// Glyph pixels (dark) in rows [top, bottom) and columns [left, right) of `image`.
int32_t InkIn(const ClientImage& image, int left, int top, int right, int bottom) {
    int32_t ink = 0;
    for (int y = std::max(top, 0); y < std::min(bottom, image.height); ++y) {
        for (int x = std::max(left, 0); x < std::min(right, image.width); ++x) {
            ink += (image.At(x, y) & 0xFF) < 0x80 ? 1 : 0;
        }
    }
    return ink;
}

// At 192 dpi the dialog font is 21 pixels (a 25-row line), and the voltage labels' rectangles grow
// with the dpi to 30 rows (at 96 dpi 15, which cut such a line): each label shows whole, its ink
// clear of the rectangle's last rows.
TEST(WineEndToEnd, At192DpiTheLabelsAreWhole) {
    WineRun run({.tone = true});
    const ::Window dialog = run.WaitForDialog();
    ASSERT_NE(dialog, 0u) << "no dialog; Wine said:\n" << run.WineLog();
    const Geometry client = GeometryOf(dialog);
    EXPECT_EQ(client.width, 960);
    EXPECT_EQ(client.height, 625);
    const ClientImage image = WaitForToneFrame(dialog, 640);
    ASSERT_EQ(image.width, 960);
    ASSERT_EQ(image.height, 625);
    const ViewRect view{0, 0, 960, 625};
    for (float volts = 0.1f; volts <= 0.51f; volts = static_cast<float>(static_cast<double>(volts) + 0.1f)) {
        // The label's rectangle at 192 dpi: (right - 200, y - 32, right - 8, y - 2).
        const int y = VoltsToY(volts, view);
        SCOPED_TRACE(std::to_string(volts) + " V at row " + std::to_string(y));
        EXPECT_GT(InkIn(image, 760, y - 32, 952, y - 2), 50);
        EXPECT_EQ(InkIn(image, 760, y - 6, 952, y - 2), 0);
    }
    // The decade labels in the 64-row band at the top: ink in the first 25 rows only.
    EXPECT_GT(InkIn(image, 0, 0, 60, 25), 0) << "no \"10 Hz\" label";
    EXPECT_EQ(InkIn(image, 0, 25, 60, 40), 0);
    EXPECT_TRUE(CloseWith(run, dialog, "Escape"));
}

TEST(WineEndToEndNoSound, WindowStaysBlankAndCloses) {
    // No server at PULSE_SERVER: Wine falls back to ALSA, which lists no device.
    WineRun run({});
    const ::Window dialog = run.WaitForDialog();
    ASSERT_NE(dialog, 0u) << "no dialog; Wine said:\n" << run.WineLog();
    std::this_thread::sleep_for(milliseconds(1500));
    const ClientImage image = ReadWindow(dialog);
    ASSERT_EQ(image.width, 480);
    // The dialog's own background, all of it: no frame was ever drawn.
    int32_t otherPixels = 0;
    for (const uint32_t pixel : image.rgb) {
        otherPixels += pixel != image.rgb.front() ? 1 : 0;
    }
    EXPECT_EQ(otherPixels, 0);
    EXPECT_NE(image.rgb.front(), 0xFFFFFFu) << "the background is the dialog's, not a cleared view";
    const std::optional<milliseconds> closed = CloseWith(run, dialog, "Escape");
    ASSERT_TRUE(closed);
    EXPECT_LE(closed->count(), CLOSE_LIMIT.count());
}

// A sound server that takes the connection and never answers: Wine's waveIn waits on it inside
// the capture thread, which no close can end. The close still ends the program within the limit,
// with status 0: the dialog waits 100 ms for the thread and then ends the process around it.
TEST(WineEndToEndHungServer, ClosesAtOnceWhileTheInputWaitsForTheServer) {
    char pattern[] = "/tmp/quorin-wine-hung.XXXXXX";
    const std::filesystem::path folder = mkdtemp(pattern);
    {
        HungServer hung(folder);
        ASSERT_TRUE(hung.Listening());
        setenv("PULSE_SERVER", hung.Address().c_str(), 1);
        WineRun run({});
        const ::Window dialog = run.WaitForDialog();
        ASSERT_NE(dialog, 0u) << "no dialog; Wine said:\n" << run.WineLog();
        ASSERT_TRUE(WaitUntil([&] { return hung.Accepted() > 0; }, START_LIMIT)) << "Wine never reached the server";
        std::this_thread::sleep_for(milliseconds(500));
        const BusyCore busy;
        const std::optional<milliseconds> closed = CloseWith(run, dialog, "Escape");
        ASSERT_TRUE(closed) << run.WineLog();
        std::printf("hung server: the program ended %lld ms after Escape\n", static_cast<long long>(closed->count()));
        EXPECT_LE(closed->count(), CLOSE_LIMIT.count());
    }
    std::filesystem::remove_all(folder);
}

TEST(WineEndToEnd, F1ShowsHelpFailureTitledWithTheProgramName) {
    // Wine's msgbox channel shows the text of every message box.
    WineRun run({.tone = true, .wineDebug = "+msgbox"});
    const ::Window dialog = run.WaitForDialog();
    ASSERT_NE(dialog, 0u) << "no dialog; Wine said:\n" << run.WineLog();
    ASSERT_TRUE(RunCommand("xdotool windowfocus --sync " + std::to_string(dialog) + " key F1"));
    // A second window titled with the program's name: the message box.
    ASSERT_TRUE(WaitUntil([] { return QuorinWindows().size() == 2; }, milliseconds(5000)));
    EXPECT_NE(run.WineLog().find("L\"Failed to launch help.\""), std::string::npos) << run.WineLog();
    // Enter closes the message box; the dialog stays.
    const std::vector<::Window> windows = QuorinWindows();
    const ::Window box = windows.front() == dialog ? windows.back() : windows.front();
    ASSERT_TRUE(RunCommand("xdotool windowfocus --sync " + std::to_string(box) + " key Return"));
    ASSERT_TRUE(WaitUntil([] { return QuorinWindows().size() == 1; }, milliseconds(5000)));
    EXPECT_FALSE(run.Program().WaitForExit(milliseconds(0)));
    EXPECT_TRUE(CloseWith(run, dialog, "Escape"));
}

// Esc, Enter and Alt+F4 each end the program with status 0 within CLOSE_LIMIT while capture runs;
// the dialog opened centred on the work area (the whole screen here: no taskbar).
class WineCloseTest : public ::testing::TestWithParam<const char*> {};

TEST_P(WineCloseTest, EndsTheProgramPromptlyWithStatusZero) {
    WineRun run({.tone = true});
    const ::Window dialog = run.WaitForDialog();
    ASSERT_NE(dialog, 0u) << "no dialog; Wine said:\n" << run.WineLog();
    // Without a window manager Wine's X window is the whole dialog, frame included.
    const Geometry frame = GeometryOf(dialog);
    EXPECT_EQ(frame.left, (SCREEN_WIDTH_PX - frame.width) / 2);
    EXPECT_EQ(frame.top, (SCREEN_HEIGHT_PX - frame.height) / 2);
    // Capture runs: the marker is on the screen.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const ClientImage image = ReadWindow(dialog);
            return std::find(image.rgb.begin(), image.rgb.end(), MARKER_RED) != image.rgb.end();
        },
        START_LIMIT));
    const std::optional<milliseconds> closed = CloseWith(run, dialog, GetParam());
    ASSERT_TRUE(closed);
    EXPECT_LE(closed->count(), CLOSE_LIMIT.count());
}

INSTANTIATE_TEST_SUITE_P(Ways, WineCloseTest, ::testing::Values("Escape", "Return", "alt+F4"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             const std::string key = param.param;
                             return key == "alt+F4" ? std::string("AltF4") : key;
                         });

}  // namespace
