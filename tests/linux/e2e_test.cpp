// The real program end to end: a private X server (scripts/with-xvfb), a private PulseAudio server
// whose only input is a pipe fed in real time (scripts/with-sound-server, tests/support), real
// keys through xdotool, screenshots through ImageMagick's import. Each case runs as its own CTest
// test with servers of its own; the program always runs under `timeout -s KILL`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/busy_core.h"
#include "tests/support/child_exit.h"
#include "tests/support/hung_server.h"
#include "tests/support/proc_stats.h"
#include "tests/support/tone_feeder.h"
#include "tests/support/wait_until.h"
#include "tools/png_file.h"

// Xlib last: its macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "tests/support/x_connection.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int WINDOW_WIDTH_PX = 480;
constexpr int WINDOW_HEIGHT_PX = 325;
constexpr int16_t TONE_AMPLITUDE = 13107;
constexpr double TONE_HZ = 1000.0;
constexpr uint32_t WHITE = 0xFFFFFF;
constexpr uint32_t MARKER_RED = 0xFF0000;
constexpr uint32_t PEAK_HOLD_PINK = 0xFFC8C8;
constexpr uint32_t DECADE_GREY = 0x646464;
constexpr uint32_t TRACE_BLACK = 0x000000;
// How soon the program must have ended after a close, with the input running and after it
// stopped delivering. The dialog looks for the capture thread's end every 100 ms; the thread
// sees the stop within its own 100 ms wait and then closes the device in a few tens of
// milliseconds (about two 10 ms device periods). So the end falls at the dialog's first look,
// about 100 ms after the close, or at its second, about 200 ms, when the thread saw the stop
// late; the rest is xdotool's own run and the process's end.
constexpr int CLOSE_LIMIT_MS = 300;
// What quorin says when no sound server of any kind answers and ALSA has no device.
constexpr char NO_SERVER_LINE[] =
    "quorin: no sound input: no PipeWire daemon answered, no PulseAudio server answered and ALSA lists no "
    "capture device; trying again every second";
constexpr int STALLED_CLOSE_LIMIT_MS = 500;
// How soon after its start the program must show its first frame: it opens its window, connects
// to the sound server, receives a block and builds the analysis tables. About 0.2 s on an idle
// machine; the bound holds with a sanitizer build on a busy one.
constexpr milliseconds FIRST_FRAME_LIMIT{3000};
// The first diagnostic line comes with the 20th frame: at least 19 blocks (0.95 s) after the first.
constexpr milliseconds FIRST_LINE_LIMIT = FIRST_FRAME_LIMIT + milliseconds(1500);

// One diagnostic line: the share of the received blocks drawn so far, in per cent, and when the
// test first saw the line.
struct DiagnosticLine {
    int percent = 0;
    Clock::time_point seen;
};

// What a command printed on stdout, and whether it succeeded.
struct CommandOutput {
    bool ok = false;
    std::string text;
};

CommandOutput RunCommand(const std::string& command) {
    CommandOutput output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return output;
    }
    char buffer[4096];
    size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.text.append(buffer, read);
    }
    output.ok = pclose(pipe) == 0;
    return output;
}

// The ImageMagick `import` on PATH: a tool of that name may be a stand-in for it.
std::string ImageMagickImport() {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    std::string dir;
    while (std::getline(path, dir, ':')) {
        const std::string candidate = dir + "/import";
        if (access(candidate.c_str(), X_OK) == 0 &&
            RunCommand(candidate + " -version 2>/dev/null").text.find("ImageMagick") != std::string::npos) {
            return candidate;
        }
    }
    return "";
}

// A per-test scratch folder, removed at the end.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/quorin-e2e.XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The program under test, started as `timeout -s KILL 60 [RUNNER] PROGRAM` with its standard error
// in a file; RUNNER, when given, is a program that runs it in turn (an emulator) in the same
// process. Killed with its process group when the test ends if it is still running.
class Program {
public:
    explicit Program(const std::filesystem::path& executable, const std::filesystem::path& stderrPath,
                     const char* runner = nullptr)
        : Program(
              executable, stderrPath,
              [&stderrPath](posix_spawn_file_actions_t* actions) {
                  posix_spawn_file_actions_addopen(actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                                   0644);
              },
              runner) {}
    // With standard streams as `streams` sets them up (its file actions run in the child before
    // the exec); `stderrPath` is where Stderr() and DiagnosticLines() read, if anywhere.
    Program(const std::filesystem::path& executable, const std::filesystem::path& stderrPath,
            const std::function<void(posix_spawn_file_actions_t*)>& streams, const char* runner = nullptr)
        : m_stderrPath(stderrPath) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        streams(&actions);
        const std::string program = executable.string();
        std::vector<char*> argv = {const_cast<char*>("timeout"), const_cast<char*>("-s"),
                                   const_cast<char*>("KILL"), const_cast<char*>("60")};
        if (runner != nullptr) {
            argv.push_back(const_cast<char*>(runner));
        }
        argv.push_back(const_cast<char*>(program.c_str()));
        argv.push_back(nullptr);
        m_start = Clock::now();
        if (posix_spawnp(&m_timeoutPid, "timeout", &actions, nullptr, argv.data(), environ) != 0) {
            m_timeoutPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (m_timeoutPid > 0 && !m_status) {
            // timeout runs in a process group of its own, the program's too.
            kill(-m_timeoutPid, SIGKILL);
            kill(m_timeoutPid, SIGKILL);
            waitpid(m_timeoutPid, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const { return m_timeoutPid > 0; }

    // The moment just before the program was started.
    Clock::time_point StartTime() const { return m_start; }

    // The program's own process id (timeout's child); -1 if it did not appear within 5 s.
    pid_t Pid() {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        while (m_programPid <= 0 && Clock::now() < deadline) {
            const std::string path = "/proc/" + std::to_string(m_timeoutPid) + "/task/" +
                                     std::to_string(m_timeoutPid) + "/children";
            std::ifstream children(path);
            if (!(children >> m_programPid)) {
                m_programPid = -1;
                std::this_thread::sleep_for(milliseconds(5));
            }
        }
        return m_programPid;
    }

    // Sends `signal` to the program's own process; false when there is none (it never started or
    // has ended). Never kill() an unchecked Pid(): kill(-1, ...) signals every process we may.
    bool Signal(int signal) {
        const pid_t pid = Pid();
        return pid > 0 && kill(pid, signal) == 0;
    }

    // Waits up to `limit` for the program to end; its exit status, or nothing if it is still
    // running. Polls every millisecond so the moment of the end is known to that precision.
    std::optional<int> WaitForExit(milliseconds limit) {
        if (!m_status) {
            m_status = WaitForChildExit(m_timeoutPid, limit);
        }
        return m_status;
    }

    std::string Stderr() const {
        std::ifstream file(m_stderrPath);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // The diagnostic lines written so far, in order.
    const std::vector<DiagnosticLine>& DiagnosticLines() {
        // Only what was written since the last look is read: under a Wayland trace the file
        // grows by megabytes, and the test must not take the program's processor time.
        std::ifstream file(m_stderrPath);
        file.seekg(m_stderrRead);
        std::string line;
        while (std::getline(file, line) && !file.eof()) {
            m_stderrRead += static_cast<std::streamoff>(line.size() + 1);
            int percent = 0;
            if (std::sscanf(line.c_str(), "processed buffers : %d%% ", &percent) == 1) {
                m_diagnosticLines.push_back({percent, Clock::now()});
            }
        }
        return m_diagnosticLines;
    }

    // Waits up to `limit`, looking every 10 ms, until `count` diagnostic lines have been written;
    // true when they have.
    bool WaitForDiagnosticLines(size_t count, milliseconds limit) {
        const Clock::time_point deadline = Clock::now() + limit;
        while (DiagnosticLines().size() < count) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    }

    // CPU time (user + system) the program has used so far, in all and by thread name.
    std::map<std::string, double> CpuSeconds() {
        const std::string process = "/proc/" + std::to_string(Pid());
        std::map<std::string, double> seconds{{"", StatCpuSeconds(process + "/stat")}};
        for (const auto& task : std::filesystem::directory_iterator(process + "/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            seconds[name] += StatCpuSeconds(task.path() / "stat");
        }
        return seconds;
    }

private:
    std::filesystem::path m_stderrPath;
    std::streamoff m_stderrRead = 0;  // bytes of whole lines DiagnosticLines has read
    std::vector<DiagnosticLine> m_diagnosticLines;
    Clock::time_point m_start;
    pid_t m_timeoutPid = -1;
    pid_t m_programPid = -1;
    std::optional<int> m_status;
};

struct WindowGeometry {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

// The program's main window, by its caption, once it is mapped (waits up to 10 s).
std::optional<WindowGeometry> FindMainWindow() {
    const CommandOutput output = RunCommand(
        "timeout -s KILL 10 xdotool search --sync --onlyvisible --name '^quorin$' getwindowgeometry --shell");
    WindowGeometry geometry;
    std::istringstream lines(output.text);
    std::string line;
    while (std::getline(lines, line)) {
        std::sscanf(line.c_str(), "WINDOW=%lu", &geometry.id);
        std::sscanf(line.c_str(), "X=%d", &geometry.x);
        std::sscanf(line.c_str(), "Y=%d", &geometry.y);
        std::sscanf(line.c_str(), "WIDTH=%d", &geometry.width);
        std::sscanf(line.c_str(), "HEIGHT=%d", &geometry.height);
    }
    if (!output.ok || geometry.id == 0) {
        return std::nullopt;
    }
    return geometry;
}

// Presses `keys` (xdotool syntax) on `window` as real key events.
void PressKeys(const WindowGeometry& window, const std::string& keys) {
    const std::string command =
        "timeout -s KILL 10 xdotool windowfocus --sync " + std::to_string(window.id) + " key " + keys;
    ASSERT_TRUE(RunCommand(command).ok) << command;
}

// Focuses `window`, then presses `keys` ("Escape", "alt+F4": a key's name, Alt before it if
// asked) on it as real key events through the X server's XTEST extension, from this process;
// returns the moment just before they went out. (A helper program's start, xdotool's, took up to
// 400 ms on this machine under load, and would be timed as the program's.)
Clock::time_point PressKeysTimed(const WindowGeometry& window, const std::string& keys) {
    EXPECT_TRUE(RunCommand("timeout -s KILL 10 xdotool windowfocus --sync " + std::to_string(window.id)).ok);
    const XConnection x;
    const bool alt = keys.starts_with("alt+");
    const KeyCode key = XKeysymToKeycode(x.Get(), XStringToKeysym(keys.substr(alt ? 4 : 0).c_str()));
    const KeyCode altKey = XKeysymToKeycode(x.Get(), XK_Alt_L);
    EXPECT_NE(key, 0) << keys;
    const Clock::time_point sent = Clock::now();
    if (alt) {
        XTestFakeKeyEvent(x.Get(), altKey, True, CurrentTime);
    }
    XTestFakeKeyEvent(x.Get(), key, True, CurrentTime);
    XTestFakeKeyEvent(x.Get(), key, False, CurrentTime);
    if (alt) {
        XTestFakeKeyEvent(x.Get(), altKey, False, CurrentTime);
    }
    XFlush(x.Get());
    XSync(x.Get(), False);
    return sent;
}

// The window's client area as a screenshot of the whole screen shows it.
RgbImage Screenshot(const WindowGeometry& window, const std::filesystem::path& folder) {
    const std::string import = ImageMagickImport();
    EXPECT_FALSE(import.empty()) << "no ImageMagick import on PATH";
    const std::filesystem::path file = folder / "screen.png";
    EXPECT_TRUE(RunCommand("timeout -s KILL 20 " + import + " -window root " + file.string()).ok);
    const std::optional<RgbImage> screen = ReadPngFile(file.c_str());
    RgbImage client{window.width, window.height, {}};
    if (!screen) {
        ADD_FAILURE() << "no screenshot";
        return client;
    }
    for (int y = 0; y < window.height; ++y) {
        for (int x = 0; x < window.width; ++x) {
            client.pixels.push_back(
                screen->pixels[static_cast<size_t>((window.y + y) * screen->width + window.x + x)]);
        }
    }
    return client;
}

uint32_t PixelAt(const RgbImage& image, int x, int y) {
    return image.pixels[static_cast<size_t>(y * image.width + x)];
}

int CountPixels(const RgbImage& image, uint32_t rgb, int left, int top, int right, int bottom) {
    int count = 0;
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            count += PixelAt(image, x, y) == rgb;
        }
    }
    return count;
}

std::filesystem::path ProgramPath() {
    return QUORIN_PROGRAM;
}

// The private sound server's pipe source, fed with a 1 kHz tone of amplitude 13 107 for
// `toneLength` and silence after it, for at most two minutes.
ToneFeeder FeedTone(milliseconds toneLength) {
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    EXPECT_NE(fifo, nullptr) << "run under scripts/with-sound-server";
    const int32_t samples = static_cast<int32_t>(FEEDER_RATE_HZ * toneLength.count() / 1000);
    return ToneFeeder(fifo ? fifo : "/nonexistent", MakeTone(TONE_HZ, TONE_AMPLITUDE, samples),
                      std::chrono::minutes(2));
}

// The time from `start` until the program has ended (at most `limit`), and its exit status.
struct Ending {
    std::optional<int> status;
    milliseconds time{};
};

Ending WaitForEnd(Program& program, Clock::time_point start, milliseconds limit) {
    Ending ending;
    ending.status = program.WaitForExit(limit);
    ending.time = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return ending;
}

// The diagnostic line counts from the start, so the blocks that arrive while the program comes up
// (the window, the first frame's analysis tables) weigh on it for the whole run. What the program
// draws once running is told by the blocks received between two lines. The first line is taken
// once the first 20 frames are on the screen.
constexpr size_t WARM_UP_LINES = 1;
// Lines after the warm-up: 80 frames, four seconds.
constexpr size_t STEADY_LINES = 4;
// The least share of blocks drawn once running: a frame takes a few milliseconds of the 50 ms
// between two blocks, so on a busy machine too a block is lost only now and then.
constexpr double STEADY_PERCENT_DRAWN = 95.0;

// Blocks received by the time diagnostic line `index` (from 0) was written, as few and as many as
// its percentage allows. The line is written at frame F = 20 (index + 1) and reads
// p = trunc(100 F / B) for the B blocks received by then, so 100 F / (p + 1) < B <= 100 F / p; and
// a frame needs a block of its own, so B >= F.
struct BlockCount {
    int64_t least = 0;
    int64_t most = 0;
};

BlockCount BlocksAtLine(size_t index, int percent) {
    const int64_t frames = 20 * static_cast<int64_t>(index + 1);
    const int64_t most = percent > 0 ? 100 * frames / percent : std::numeric_limits<int64_t>::max();
    return {std::max(frames, 100 * frames / (percent + 1) + 1), most};
}

// The share of the blocks received between diagnostic lines `from` and `to` that were drawn, in per
// cent: the least the two lines allow.
double LeastPercentDrawnBetween(const std::vector<DiagnosticLine>& lines, size_t from, size_t to) {
    const BlockCount before = BlocksAtLine(from, lines[from].percent);
    const BlockCount after = BlocksAtLine(to, lines[to].percent);
    const int64_t frames = 20 * static_cast<int64_t>(to - from);
    return 100.0 * static_cast<double>(frames) /
           static_cast<double>(std::max(after.most - before.least, frames));
}

// Prints the diagnostic lines and expects that, from the end of the warm-up to the last line, at
// least STEADY_PERCENT_DRAWN of the blocks were drawn; `context` goes with a failure.
void ExpectBlocksDrawnOnceRunning(const std::vector<DiagnosticLine>& lines, const std::string& context) {
    ASSERT_GE(lines.size(), WARM_UP_LINES + STEADY_LINES) << context;
    std::printf("diagnostic lines:");
    for (const DiagnosticLine& line : lines) {
        std::printf(" %d%%", line.percent);
    }
    const double drawn = LeastPercentDrawnBetween(lines, WARM_UP_LINES - 1, lines.size() - 1);
    std::printf("; once running (from frame %zu on) at least %.1f %% of the blocks drawn\n",
                20 * WARM_UP_LINES, drawn);
    EXPECT_GE(drawn, STEADY_PERCENT_DRAWN) << context;
}

// ---------------------------------------------------------------------------------------------
// A tone on screen

// The class of `window` in its WM_CLASS (the second of its two names); empty when it has none.
std::string WindowClass(unsigned long window) {
    const XConnection x;
    XClassHint hint{};
    std::string windowClass;
    if (XGetClassHint(x.Get(), window, &hint)) {
        windowClass = hint.res_class ? hint.res_class : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return windowClass;
}

// The time from the program's start until its window shows a first frame: the 100 Hz decade line
// at x 160, which only a drawn frame has. The 1 kHz line would not do: the tone's traces and their
// peak-hold rise through columns 319 to 321, and a held level can cover its middle for good.
// Looks every 5 ms at one pixel of the window.
std::optional<milliseconds> TimeToFirstFrame(const Program& program, milliseconds limit) {
    const XConnection x;
    std::optional<milliseconds> time;
    WaitUntil(
        [&] {
            for (const ::Window window : x.FindWindows("quorin")) {
                XImage* pixel =
                    XGetImage(x.Get(), window, 160, WINDOW_HEIGHT_PX / 2, 1, 1, AllPlanes, ZPixmap);
                if (pixel == nullptr) {
                    continue;
                }
                const bool drawn = (XGetPixel(pixel, 0, 0) & 0xFFFFFFu) == DECADE_GREY;
                XDestroyImage(pixel);
                if (drawn) {
                    time = std::chrono::duration_cast<milliseconds>(Clock::now() - program.StartTime());
                    return true;
                }
            }
            std::this_thread::sleep_for(milliseconds(4));
            return false;
        },
        limit);
    return time;
}

TEST(EndToEnd, ToneShowsMarkerPeakHoldGridAndTrace) {
    const TempDir temp;
    const ToneFeeder feeder = FeedTone(std::chrono::seconds(60));
    Program program(ProgramPath(), temp.Path() / "stderr.txt");
    ASSERT_TRUE(program.Started());
    const std::optional<milliseconds> firstFrame = TimeToFirstFrame(program, std::chrono::seconds(20));
    ASSERT_TRUE(firstFrame) << "no frame within 20 s: " << program.Stderr();
    std::printf("the first frame showed %lld ms after the start\n",
                static_cast<long long>(firstFrame->count()));
    EXPECT_LE(*firstFrame, FIRST_FRAME_LIMIT);
    const std::optional<WindowGeometry> window = FindMainWindow();
    ASSERT_TRUE(window) << program.Stderr();
    ASSERT_EQ(window->width, WINDOW_WIDTH_PX);
    ASSERT_EQ(window->height, WINDOW_HEIGHT_PX);
    // The desktop finds the desktop entry (StartupWMClass) by the window's class.
    EXPECT_EQ(WindowClass(window->id), QUORIN_APP_ID);
    ASSERT_TRUE(program.WaitForDiagnosticLines(WARM_UP_LINES + STEADY_LINES, std::chrono::seconds(20)))
        << program.Stderr();
    const RgbImage shot = Screenshot(*window, temp.Path());
    if (const char* keep = std::getenv("QUORIN_SCREENSHOT")) {
        EXPECT_TRUE(WritePngFile(keep, shot)) << keep;
    }
    PressKeys(*window, "Escape");
    const Ending ending = WaitForEnd(program, Clock::now(), std::chrono::seconds(5));
    ASSERT_EQ(ending.status, 0) << program.Stderr();

    ASSERT_EQ(shot.pixels.size(), static_cast<size_t>(WINDOW_WIDTH_PX * WINDOW_HEIGHT_PX));
    // The 1 kHz column is 320 and the tone reaches row 1: the 2 x 2 marker covers x 319-320,
    // rows 0-1, and nothing else is red.
    for (const auto& [x, y] : {std::pair{319, 0}, {320, 0}, {319, 1}, {320, 1}}) {
        EXPECT_EQ(PixelAt(shot, x, y), MARKER_RED) << x << "," << y;
    }
    EXPECT_EQ(CountPixels(shot, MARKER_RED, 0, 0, WINDOW_WIDTH_PX, WINDOW_HEIGHT_PX), 4);
    // The peak-hold trace beside the peak.
    EXPECT_GT(CountPixels(shot, PEAK_HOLD_PINK, 300, 0, 340, WINDOW_HEIGHT_PX), 20);
    // The 1 kHz decade line shows at x 320 below the labels, and in no column beside it.
    EXPECT_GT(CountPixels(shot, DECADE_GREY, 320, 21, 321, WINDOW_HEIGHT_PX), 10);
    EXPECT_EQ(CountPixels(shot, DECADE_GREY, 319, 21, 320, WINDOW_HEIGHT_PX), 0);
    EXPECT_EQ(CountPixels(shot, DECADE_GREY, 321, 21, 322, WINDOW_HEIGHT_PX), 0);
    // The black trace climbs to the peak.
    EXPECT_GT(CountPixels(shot, TRACE_BLACK, 318, 2, 323, 20), 5);

    ExpectBlocksDrawnOnceRunning(program.DiagnosticLines(), program.Stderr());
}

// ---------------------------------------------------------------------------------------------
// The arm64 build under emulation

// The red pixels of `image`, as (x, y) pairs in row order.
std::vector<std::pair<int, int>> RedPixels(const RgbImage& image) {
    std::vector<std::pair<int, int>> red;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (PixelAt(image, x, y) == MARKER_RED) {
                red.emplace_back(x, y);
            }
        }
    }
    return red;
}

// quorin of the arm64 build (scripts/build-arm64; QUORIN_ARM64_PROGRAM names it) on the live tone,
// run by qemu's user-mode emulation (scripts/run-arm64): its window, its frames, and its red marker
// on exactly the pixels where the frame tool puts the golden tone's, whose level and frequency the
// live tone has. Nothing is timed: emulation says nothing of an arm64 processor's speed.
TEST(EndToEndArm64, ToneMarkerLiesWhereTheFrameToolPutsIt) {
    const char* arm64Program = std::getenv("QUORIN_ARM64_PROGRAM");
    ASSERT_NE(arm64Program, nullptr) << "QUORIN_ARM64_PROGRAM names no program (tests/arm64.cmake sets it)";
    const std::optional<RgbImage> golden = ReadPngFile(QUORIN_GOLDEN_PNG);
    ASSERT_TRUE(golden) << QUORIN_GOLDEN_PNG;
    const std::vector<std::pair<int, int>> goldenMarker = RedPixels(*golden);
    ASSERT_EQ(goldenMarker.size(), 4u);

    const TempDir temp;
    const ToneFeeder feeder = FeedTone(std::chrono::seconds(120));
    Program program(arm64Program, temp.Path() / "stderr.txt", QUORIN_RUN_ARM64);
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(TimeToFirstFrame(program, std::chrono::seconds(60)))
        << "no frame within 60 s: " << program.Stderr();
    const std::optional<WindowGeometry> window = FindMainWindow();
    ASSERT_TRUE(window) << program.Stderr();
    ASSERT_EQ(window->width, WINDOW_WIDTH_PX);
    ASSERT_EQ(window->height, WINDOW_HEIGHT_PX);
    EXPECT_EQ(WindowClass(window->id), QUORIN_APP_ID);
    // Two diagnostic lines: 40 frames drawn, the tables long built.
    ASSERT_TRUE(program.WaitForDiagnosticLines(2, std::chrono::seconds(60))) << program.Stderr();
    const RgbImage shot = Screenshot(*window, temp.Path());
    PressKeys(*window, "Escape");
    const Ending ending = WaitForEnd(program, Clock::now(), std::chrono::seconds(10));
    ASSERT_EQ(ending.status, 0) << program.Stderr();

    EXPECT_EQ(RedPixels(shot), goldenMarker);
    EXPECT_GT(CountPixels(shot, PEAK_HOLD_PINK, 300, 0, 340, WINDOW_HEIGHT_PX), 20);
    EXPECT_GT(CountPixels(shot, DECADE_GREY, 320, 21, 321, WINDOW_HEIGHT_PX), 10);
}

// ---------------------------------------------------------------------------------------------
// Closing

struct CloseCase {
    const char* name;
    const char* keys;            // keys pressed on the focused window (PressKeysTimed)
    const char* command;         // or else a command that closes the window from outside
    bool destroyWindow = false;  // or else the window destroyed by another client
                                 // (with none of them: SIGTERM)
};

void PrintTo(const CloseCase& closeCase, std::ostream* out) {
    *out << closeCase.name;
}

// Closes the program's window as `closeCase` says; returns the moment just before the close went
// out.
Clock::time_point Close(const CloseCase& closeCase, Program& program, const WindowGeometry& window) {
    if (closeCase.keys) {
        return PressKeysTimed(window, closeCase.keys);
    }
    const Clock::time_point start = Clock::now();
    if (closeCase.command) {
        EXPECT_TRUE(RunCommand(std::string("timeout -s KILL 10 ") + closeCase.command).ok)
            << closeCase.command;
    } else if (closeCase.destroyWindow) {
        // As `xdotool windowclose` does it, from this process.
        const XConnection x;
        XDestroyWindow(x.Get(), window.id);
        XSync(x.Get(), False);
    } else {
        EXPECT_TRUE(program.Signal(SIGTERM)) << program.Stderr();
    }
    return start;
}

// The name of the test's parameter, for the test's name.
template <typename Param>
std::string ParamName(const testing::TestParamInfo<Param>& param) {
    return param.param.name;
}

// quorin on a live tone with its window found: the start of the tests that close it.
class RunningProgramTest : public testing::TestWithParam<CloseCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_program.Started());
        m_window = FindMainWindow();
        ASSERT_TRUE(m_window) << m_program.Stderr();
    }

    // Once frames have been drawn, closes the program the parameter's way and expects it to end
    // with status 0 within CLOSE_LIMIT_MS.
    void CloseAndExpectAPromptEndWithStatusZero() {
        ASSERT_TRUE(m_program.WaitForDiagnosticLines(1, std::chrono::seconds(20)))
            << "no frames drawn before the close: " << m_program.Stderr();
        const Ending ending =
            WaitForEnd(m_program, Close(GetParam(), m_program, *m_window), std::chrono::seconds(5));
        std::printf("%s: the program ended %lld ms after the close\n", GetParam().name,
                    static_cast<long long>(ending.time.count()));
        EXPECT_EQ(ending.status, 0) << m_program.Stderr();
        EXPECT_LE(ending.time, milliseconds(CLOSE_LIMIT_MS));
    }

    const TempDir m_temp;
    const ToneFeeder m_feeder = FeedTone(std::chrono::seconds(60));
    Program m_program{ProgramPath(), m_temp.Path() / "stderr.txt"};
    std::optional<WindowGeometry> m_window;
};

class CloseTest : public RunningProgramTest {};

// The dialog stops capture before it goes: up to 100 ms until the capture thread sees the flag,
// the device's close, and the dialog's 100 ms polls. With the tone running.
TEST_P(CloseTest, EndsTheProgramPromptlyWithStatusZero) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    CloseAndExpectAPromptEndWithStatusZero();
}

// WindowClose: another client destroys the window (as `xdotool windowclose` does), so the frames
// still being drawn go to a window that is gone.
INSTANTIATE_TEST_SUITE_P(
    Ways, CloseTest,
    testing::Values(CloseCase{"Escape", "Escape", nullptr}, CloseCase{"Return", "Return", nullptr},
                    CloseCase{"KeypadEnter", "KP_Enter", nullptr}, CloseCase{"AltF4", "alt+F4", nullptr},
                    CloseCase{"Sigterm", nullptr, nullptr}, CloseCase{"WindowClose", nullptr, nullptr, true}),
    ParamName<CloseCase>);

// ---------------------------------------------------------------------------------------------
// The desktop's scale on X11: Xft.dpi in the root window's resources, as GNOME and KDE publish it

struct DpiCase {
    const char* name;
    int dpi;
    int width, height;  // the client area, as the Windows build's dialog measures under Wine
    int kilohertzX;     // FrequencyToX(1000, width): two thirds of the width, truncated
    int peakColumn;     // the column whose frequency, 10^(1 + 3 i / width), lies nearest 1 kHz
};

void PrintTo(const DpiCase& dpiCase, std::ostream* out) {
    *out << dpiCase.name;
}

class DpiTest : public testing::TestWithParam<DpiCase> {};

// The window, its analysis (one column per pixel) and its text follow the desktop's dpi, read once
// at the start.
TEST_P(DpiTest, TheWindowAndItsAnalysisGrowWithTheDesktopDpi) {
    const DpiCase& c = GetParam();
    const std::string resources = "Xft.dpi: " + std::to_string(c.dpi);
    ASSERT_TRUE(RunCommand("echo '" + resources + "' | timeout -s KILL 10 xrdb -merge").ok) << "xrdb";
    const TempDir temp;
    const ToneFeeder feeder = FeedTone(std::chrono::seconds(60));
    Program program(ProgramPath(), temp.Path() / "stderr.txt");
    ASSERT_TRUE(program.Started());
    const std::optional<WindowGeometry> window = FindMainWindow();
    ASSERT_TRUE(window) << program.Stderr();
    EXPECT_EQ(window->width, c.width);
    EXPECT_EQ(window->height, c.height);
    ASSERT_TRUE(program.WaitForDiagnosticLines(2, std::chrono::seconds(20))) << program.Stderr();
    const RgbImage shot = Screenshot(*window, temp.Path());
    PressKeys(*window, "Escape");
    EXPECT_EQ(WaitForEnd(program, Clock::now(), std::chrono::seconds(5)).status, 0) << program.Stderr();

    ASSERT_EQ(shot.width, c.width);
    ASSERT_EQ(shot.height, c.height);
    // The 1 kHz decade line, and in no column beside it.
    EXPECT_GT(CountPixels(shot, DECADE_GREY, c.kilohertzX, c.height / 2, c.kilohertzX + 1, c.height), 10);
    EXPECT_EQ(CountPixels(shot, DECADE_GREY, c.kilohertzX - 1, c.height / 2, c.kilohertzX, c.height), 0);
    EXPECT_EQ(CountPixels(shot, DECADE_GREY, c.kilohertzX + 1, c.height / 2, c.kilohertzX + 2, c.height), 0);
    // The 2 x 2 marker, one up and one left of the peak, and no other red. Between two columns the
    // tone reads lower, so its row is not always 1.
    EXPECT_EQ(CountPixels(shot, MARKER_RED, 0, 0, c.width, c.height), 4);
    EXPECT_EQ(CountPixels(shot, MARKER_RED, c.peakColumn - 1, 0, c.peakColumn + 1, c.height), 4);
}

INSTANTIATE_TEST_SUITE_P(Xft, DpiTest,
                         testing::Values(DpiCase{"Dpi120", 120, 560, 400, 373, 373},
                                         DpiCase{"Dpi144", 144, 720, 475, 480, 480},
                                         DpiCase{"Dpi192", 192, 960, 625, 640, 640}),
                         ParamName<DpiCase>);

// ---------------------------------------------------------------------------------------------
// Under a window manager (run under scripts/with-window-manager, which names the manager)

// What the window manager sees of the window's size: its WM_NORMAL_HINTS, and the client area.
struct SizeSeen {
    XSizeHints hints{};
    int width = 0, height = 0;
};

SizeSeen SeeSize(unsigned long window) {
    const XConnection x;
    SizeSeen seen;
    long supplied = 0;
    XGetWMNormalHints(x.Get(), window, &seen.hints, &supplied);
    XWindowAttributes attributes{};
    XGetWindowAttributes(x.Get(), window, &attributes);
    seen.width = attributes.width;
    seen.height = attributes.height;
    return seen;
}

class WindowManagerTest : public RunningProgramTest {};

// A manager that honours the Motif hints fully (mutter) delivers Alt+F4 and its own close only
// when closing is among the window's functions; none may let the user resize the window.
TEST_P(WindowManagerTest, RefusesAResizeAndEndsTheProgramPromptlyOnTheClose) {
    std::this_thread::sleep_for(milliseconds(1000));

    const SizeSeen hinted = SeeSize(m_window->id);
    ASSERT_TRUE(hinted.hints.flags & PMinSize);
    ASSERT_TRUE(hinted.hints.flags & PMaxSize);
    EXPECT_EQ(hinted.hints.min_width, WINDOW_WIDTH_PX);
    EXPECT_EQ(hinted.hints.min_height, WINDOW_HEIGHT_PX);
    EXPECT_EQ(hinted.hints.max_width, WINDOW_WIDTH_PX);
    EXPECT_EQ(hinted.hints.max_height, WINDOW_HEIGHT_PX);
    // A resize asked for by another client goes to the manager, which must keep the size.
    ASSERT_TRUE(
        RunCommand("timeout -s KILL 10 xdotool windowsize " + std::to_string(m_window->id) + " 640 480").ok);
    std::this_thread::sleep_for(milliseconds(500));
    const SizeSeen resized = SeeSize(m_window->id);
    EXPECT_EQ(resized.width, WINDOW_WIDTH_PX);
    EXPECT_EQ(resized.height, WINDOW_HEIGHT_PX);

    CloseAndExpectAPromptEndWithStatusZero();
}

// The manager turns Alt+F4 into its close request; wmctrl asks the manager to close the window.
INSTANTIATE_TEST_SUITE_P(Ways, WindowManagerTest,
                         testing::Values(CloseCase{"AltF4", "alt+F4", nullptr},
                                         CloseCase{"WmctrlClose", nullptr, "wmctrl -c quorin"}),
                         ParamName<CloseCase>);

TEST(EndToEnd, ClosesWhenTheInputStoppedDeliveringBefore) {
    const TempDir temp;
    ToneFeeder feeder = FeedTone(std::chrono::seconds(60));
    Program program(ProgramPath(), temp.Path() / "stderr.txt");
    ASSERT_TRUE(program.Started());
    const std::optional<WindowGeometry> window = FindMainWindow();
    ASSERT_TRUE(window) << program.Stderr();
    ASSERT_TRUE(program.WaitForDiagnosticLines(1, std::chrono::seconds(20)))
        << "no frames drawn before the feeder stopped: " << program.Stderr();
    feeder.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    const Ending ending = WaitForEnd(program, PressKeysTimed(*window, "Escape"), std::chrono::seconds(5));
    std::printf("input stopped: the program ended %lld ms after the close\n",
                static_cast<long long>(ending.time.count()));
    EXPECT_EQ(ending.status, 0) << program.Stderr();
    EXPECT_LE(ending.time, milliseconds(STALLED_CLOSE_LIMIT_MS));
}

// ---------------------------------------------------------------------------------------------
// Help

// Which pixels of an image are ink.
struct InkMask {
    int width = 0;
    int height = 0;
    std::vector<bool> ink;

    bool At(int x, int y) const { return ink[static_cast<size_t>(y * width + x)]; }
};

// The pixels of `drawable` (width x height) that differ from its top-left pixel.
InkMask ReadInk(Display* display, Drawable drawable, int width, int height) {
    InkMask mask{width, height, {}};
    XImage* image = XGetImage(display, drawable, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) {
        return {};
    }
    const unsigned long background = XGetPixel(image, 0, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            mask.ink.push_back(XGetPixel(image, x, y) != background);
        }
    }
    XDestroyImage(image);
    return mask;
}

// `text` as SDL's X11 message box draws it: with the fontset it asks for, in the environment's
// locale. The mask is the ink's bounding box with a margin of one pixel, so that its top-left
// pixel is background.
InkMask DrawReferenceText(Display* display, const std::string& text) {
    std::setlocale(LC_ALL, "");
    char** missing = nullptr;
    int missingCount = 0;
    char* fallback = nullptr;
    const XFontSet fontSet = XCreateFontSet(display, "-*-*-medium-r-normal--*-120-*-*-*-*-*-*", &missing,
                                            &missingCount, &fallback);
    if (missing) {
        XFreeStringList(missing);
    }
    if (!fontSet) {
        return {};
    }
    XRectangle ink{}, logical{};
    Xutf8TextExtents(fontSet, text.c_str(), static_cast<int>(text.size()), &ink, &logical);
    const int width = ink.width + 2, height = ink.height + 2;
    const int screen = DefaultScreen(display);
    const Pixmap pixmap =
        XCreatePixmap(display, DefaultRootWindow(display), static_cast<unsigned>(width),
                      static_cast<unsigned>(height), static_cast<unsigned>(DefaultDepth(display, screen)));
    const GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XSetForeground(display, gc, BlackPixel(display, screen));
    XFillRectangle(display, pixmap, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSetForeground(display, gc, WhitePixel(display, screen));
    Xutf8DrawString(display, pixmap, fontSet, gc, 1 - ink.x, 1 - ink.y, text.c_str(),
                    static_cast<int>(text.size()));
    InkMask mask = ReadInk(display, pixmap, width, height);
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    XFreeFontSet(display, fontSet);
    return mask;
}

// Whether `part` appears, pixel for pixel, somewhere in `whole`.
bool ContainsInk(const InkMask& whole, const InkMask& part) {
    for (int oy = 0; oy + part.height <= whole.height; ++oy) {
        for (int ox = 0; ox + part.width <= whole.width; ++ox) {
            bool same = true;
            for (int y = 0; y < part.height && same; ++y) {
                for (int x = 0; x < part.width && same; ++x) {
                    same = whole.At(ox + x, oy + y) == part.At(x, y);
                }
            }
            if (same) {
                return true;
            }
        }
    }
    return false;
}

TEST(EndToEnd, F1ShowsHelpFailureTitledWithTheProgramFileName) {
    const TempDir temp;
    const ToneFeeder feeder = FeedTone(std::chrono::seconds(60));
    // Started under another file name, the message box's title shows where it comes from.
    const std::filesystem::path renamed = temp.Path() / "quorin-renamed";
    std::filesystem::create_symlink(ProgramPath(), renamed);
    Program program(renamed, temp.Path() / "stderr.txt");
    ASSERT_TRUE(program.Started());
    const std::optional<WindowGeometry> window = FindMainWindow();
    ASSERT_TRUE(window) << program.Stderr();
    const XConnection x;
    ASSERT_NE(x.Get(), nullptr);

    // F1 with Shift, Ctrl or Alt held is not help.
    for (const char* keys : {"shift+F1", "ctrl+F1", "alt+F1"}) {
        PressKeys(*window, keys);
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_TRUE(x.FindWindows("quorin-renamed").empty()) << keys;
    }

    PressKeys(*window, "F1");
    std::vector<::Window> boxes;
    ASSERT_TRUE(WaitUntil([&] { return !(boxes = x.FindWindows("quorin-renamed")).empty(); },
                          std::chrono::seconds(5)));
    ASSERT_EQ(boxes.size(), 1u);
    XWindowAttributes box{};
    ASSERT_TRUE(XGetWindowAttributes(x.Get(), boxes[0], &box));
    const InkMask reference = DrawReferenceText(x.Get(), "Failed to launch help.");
    ASSERT_GT(reference.width, 0) << "no font for the reference text";
    EXPECT_TRUE(ContainsInk(ReadInk(x.Get(), boxes[0], box.width, box.height), reference));

    ASSERT_TRUE(
        RunCommand("timeout -s KILL 10 xdotool key --window " + std::to_string(boxes[0]) + " Return").ok);
    EXPECT_TRUE(WaitUntil([&] { return x.FindWindows("quorin-renamed").empty(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(program.WaitForExit(milliseconds(300))) << "the program ended with the message box";

    PressKeys(*window, "Escape");
    const Ending ending = WaitForEnd(program, Clock::now(), std::chrono::seconds(5));
    EXPECT_EQ(ending.status, 0) << program.Stderr();
}

// ---------------------------------------------------------------------------------------------
// CPU

TEST(EndToEnd, CpuPerFrameAndShareOfACore) {
    const TempDir temp;
    const ToneFeeder feeder = FeedTone(std::chrono::seconds(60));
    Program program(ProgramPath(), temp.Path() / "stderr.txt");
    ASSERT_TRUE(program.Started());
    const std::optional<WindowGeometry> window = FindMainWindow();
    ASSERT_TRUE(window) << program.Stderr();
    // Past the start-up and the first frame, which builds the analysis tables.
    ASSERT_TRUE(program.WaitForDiagnosticLines(WARM_UP_LINES, std::chrono::seconds(20))) << program.Stderr();

    const std::map<std::string, double> cpuBefore = program.CpuSeconds();
    const size_t linesBefore = program.DiagnosticLines().size();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::map<std::string, double> cpuAfter = program.CpuSeconds();
    const size_t linesAfter = program.DiagnosticLines().size();
    const std::chrono::duration<double> wall = Clock::now() - start;

    PressKeys(*window, "Escape");
    const Ending ending = WaitForEnd(program, Clock::now(), std::chrono::seconds(5));
    EXPECT_EQ(ending.status, 0) << program.Stderr();

    // A diagnostic line every 20 frames counts the frames to within 20.
    const double frames = 20.0 * static_cast<double>(linesAfter - linesBefore);
    ASSERT_GT(frames, 0.0);
    const auto cpuUsed = [&](const std::string& thread) {
        const auto before = cpuBefore.find(thread);
        return cpuAfter.at(thread) - (before == cpuBefore.end() ? 0.0 : before->second);
    };
    const double cpuSeconds = cpuUsed("");
    std::printf("CPU over %.1f s of a 1 kHz tone: %.0f frames, %.3f ms CPU per frame, %.1f %% of one core\n",
                wall.count(), frames, cpuSeconds * 1000.0 / frames, cpuSeconds / wall.count() * 100.0);
    for (const auto& [thread, seconds] : cpuAfter) {
        if (!thread.empty()) {
            std::printf("  thread %-16s %.3f ms CPU per frame\n", thread.c_str(),
                        cpuUsed(thread) * 1000.0 / frames);
        }
    }
    // Sanity only: about 20 frames a second, and far from a busy loop.
    EXPECT_GE(frames, 150.0);
    EXPECT_LT(cpuSeconds / wall.count(), 0.9);
}

// ---------------------------------------------------------------------------------------------
// Native Wayland (run under scripts/with-wayland, with SDL_VIDEODRIVER=wayland: no X server at all)

// The arguments of every `interface.request(...)` the program sent to the compositor, in order,
// from libwayland's trace of the program's messages (WAYLAND_DEBUG=client, on stderr).
std::vector<std::string> WaylandRequests(const std::string& trace, const std::string& interface,
                                         const std::string& request) {
    std::vector<std::string> arguments;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        // A request line: "[time]  -> interface@id.request(arguments)"; events lack the arrow.
        const std::string head = "-> " + interface + "@";
        const size_t at = line.find(head);
        if (at == std::string::npos) {
            continue;
        }
        const size_t id = at + head.size();
        const size_t dot = line.find_first_not_of("0123456789", id);
        const std::string call = "." + request + "(";
        if (dot == id || dot == std::string::npos || line.compare(dot, call.size(), call) != 0 ||
            line.back() != ')') {
            continue;
        }
        const size_t open = dot + call.size();
        arguments.push_back(line.substr(open, line.size() - 1 - open));
    }
    return arguments;
}

// How soon the program must have ended after SIGTERM under the compositor: the capture's stop as
// on X11, plus the teardown of SDL's Wayland window and its decorations.
constexpr int WAYLAND_CLOSE_LIMIT_MS = 1000;

// The output's scale the compositor was given (scripts/with-wayland --scale), from the test's
// environment: QUORIN_TEST_WAYLAND_SCALE, 1 without it.
int ExpectedWaylandScale() {
    const char* scale = std::getenv("QUORIN_TEST_WAYLAND_SCALE");
    return scale ? std::atoi(scale) : 1;
}

// The blocks fed over a steady stretch and how many of them were drawn.
struct SteadyDrawing {
    double percentDrawn = 0.0;  // frames drawn against blocks fed
    double percentFed = 0.0;    // blocks fed against the blocks of that much real time
};

// The share of the blocks fed once running that were drawn: the frames between the first and the
// last diagnostic line seen over `steady`, against the blocks the feeder wrote in that time (the
// pipe source passes them on as they come, so the delay to the program is the same at both ends).
// Looks every 5 ms, so each end is known to a chunk of 441 samples.
SteadyDrawing SteadyBlocksDrawn(Program& program, const ToneFeeder& feeder, milliseconds steady) {
    const size_t firstLine = program.DiagnosticLines().size();
    WaitUntil([&] { return program.DiagnosticLines().size() > firstLine; }, std::chrono::seconds(5));
    const size_t from = program.DiagnosticLines().size();
    const int64_t samplesFrom = feeder.SignalSamplesWritten();
    const Clock::time_point timeFrom = Clock::now();
    const Clock::time_point end = timeFrom + steady;
    size_t to = from;
    int64_t samplesTo = samplesFrom;
    Clock::time_point timeTo = timeFrom;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(5));
        const int64_t samples = feeder.SignalSamplesWritten();
        if (program.DiagnosticLines().size() > to) {
            to = program.DiagnosticLines().size();
            samplesTo = samples;
            timeTo = Clock::now();
        }
    }
    const double blocks = static_cast<double>(samplesTo - samplesFrom) / 2205.0;
    const double frames = 20.0 * static_cast<double>(to - from);
    const double seconds = std::chrono::duration<double>(timeTo - timeFrom).count();
    SteadyDrawing drawing;
    drawing.percentDrawn = blocks > 0.0 ? 100.0 * frames / blocks : 0.0;
    drawing.percentFed = seconds > 0.0 ? 100.0 * blocks / (20.0 * seconds) : 0.0;
    std::printf("once running: %.0f frames drawn of %.1f blocks fed in %.2f s (%.1f %% of real time fed)\n",
                frames, blocks, seconds, drawing.percentFed);
    return drawing;
}

// At least 99 % of the blocks fed once running are drawn. That needs blocks that come one by one:
// a test process starved on a busy machine feeds them late and then in bursts, and of two blocks
// that come together the program draws the latest only, as it should. Then (less than 98 % of real
// time fed) the lines' bound of 95 % is all that is asked.
void ExpectNearlyEveryBlockDrawn(const SteadyDrawing& drawing) {
    if (drawing.percentFed < 98.0) {
        std::printf("the feeder kept %.1f %% of real time: the 99 %% share is not judged\n",
                    drawing.percentFed);
        return;
    }
    EXPECT_GE(drawing.percentDrawn, 99.0);
}

// The frames reach the window's own surface from the program's wl_shm buffers (no EGL), at the
// output's scale: one buffer pixel per screen pixel.
TEST(EndToEndWayland, OpensItsFixedSizeWindowDrawsFramesAndEndsOnSigterm) {
    const int scale = ExpectedWaylandScale();
    // The dialog's size at 96 x scale dpi, in whole points: 480 x 325 at scale 1, 960 x 626 at 2.
    const int widthPx = scale == 1 ? 480 : 960;
    const int heightPx = scale == 1 ? 325 : 626;
    const TempDir temp;
    ASSERT_EQ(setenv("WAYLAND_DEBUG", "client", 1), 0);
    const ToneFeeder feeder = FeedTone(std::chrono::seconds(60));
    Program program(ProgramPath(), temp.Path() / "stderr.txt");
    ASSERT_TRUE(program.Started());
    // The start-up on its own. The compositor gives no way to look at the window's pixels, so the
    // first diagnostic line tells when frames began.
    ASSERT_TRUE(program.WaitForDiagnosticLines(1, std::chrono::seconds(20)))
        << program.Stderr().substr(0, 4000);
    const milliseconds firstLine =
        std::chrono::duration_cast<milliseconds>(program.DiagnosticLines()[0].seen - program.StartTime());
    std::printf("Wayland: the 20th frame showed %lld ms after the start\n",
                static_cast<long long>(firstLine.count()));
    EXPECT_LE(firstLine, FIRST_LINE_LIMIT);
    const SteadyDrawing steady = SteadyBlocksDrawn(program, feeder, std::chrono::seconds(12));
    const std::vector<DiagnosticLine> lines = program.DiagnosticLines();

    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(program.Signal(SIGTERM)) << program.Stderr();
    const Ending ending = WaitForEnd(program, start, std::chrono::seconds(5));
    std::printf("Wayland: the program ended %lld ms after SIGTERM\n",
                static_cast<long long>(ending.time.count()));
    const std::string trace = program.Stderr();
    EXPECT_EQ(ending.status, 0) << trace.substr(0, 4000);
    EXPECT_LE(ending.time, milliseconds(WAYLAND_CLOSE_LIMIT_MS));

    const std::vector<std::string> titles = WaylandRequests(trace, "xdg_toplevel", "set_title");
    EXPECT_FALSE(titles.empty());
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "\"quorin\""), static_cast<long>(titles.size()));
    // The compositor finds the desktop entry by the app id.
    const std::vector<std::string> appIds = WaylandRequests(trace, "xdg_toplevel", "set_app_id");
    EXPECT_FALSE(appIds.empty());
    EXPECT_EQ(std::count(appIds.begin(), appIds.end(), "\"" QUORIN_APP_ID "\""),
              static_cast<long>(appIds.size()));
    // The picture: three buffers of the client area's pixels, 4 bytes each, in one pool.
    const std::string size = ", " + std::to_string(widthPx) + ", " + std::to_string(heightPx) + ", " +
                             std::to_string(widthPx * 4) + ", ";
    const std::vector<std::string> buffers = WaylandRequests(trace, "wl_shm_pool", "create_buffer");
    std::vector<std::string> ours;
    for (const std::string& arguments : buffers) {
        if (arguments.find(size) != std::string::npos) {
            ours.push_back(
                arguments.substr(arguments.find('@') + 1, arguments.find(',') - arguments.find('@') - 1));
        }
    }
    ASSERT_EQ(ours.size(), 3u) << "buffers of " << size << " among " << buffers.size();
    // Every picture the window's surface showed is one of them, at the output's scale.
    const std::vector<std::string> attached = WaylandRequests(trace, "wl_surface", "attach");
    int framesAttached = 0;
    for (const std::string& arguments : attached) {
        for (const std::string& id : ours) {
            framesAttached += arguments.rfind("wl_buffer@" + id + ",", 0) == 0 ? 1 : 0;
        }
    }
    EXPECT_GE(framesAttached, 100);
    const std::vector<std::string> scales = WaylandRequests(trace, "wl_surface", "set_buffer_scale");
    EXPECT_NE(std::find(scales.begin(), scales.end(), std::to_string(scale)), scales.end());
    // Fixed size: the last size limits the compositor was given are one size, the client area in
    // points and whatever frame the window's decorations add.
    const std::vector<std::string> minSizes = WaylandRequests(trace, "xdg_toplevel", "set_min_size");
    const std::vector<std::string> maxSizes = WaylandRequests(trace, "xdg_toplevel", "set_max_size");
    ASSERT_FALSE(minSizes.empty());
    ASSERT_FALSE(maxSizes.empty());
    EXPECT_EQ(minSizes.back(), maxSizes.back());
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(minSizes.back().c_str(), "%d, %d", &width, &height), 2) << minSizes.back();
    EXPECT_GE(width, widthPx / scale);
    EXPECT_GE(height, heightPx / scale);

    ExpectBlocksDrawnOnceRunning(lines, trace.substr(0, 4000));
    ExpectNearlyEveryBlockDrawn(steady);
}

// ---------------------------------------------------------------------------------------------
// sway: a tiling compositor (run under scripts/with-sway --scale 2, with SDL_VIDEODRIVER=wayland)

// A rectangle of sway's tree, "name": {"x": X, "y": Y, "width": W, "height": H}, found in `node`.
std::optional<WindowGeometry> SwayRect(const std::string& node, const std::string& name) {
    const size_t at = node.find("\"" + name + "\": {");
    WindowGeometry rect;
    if (at == std::string::npos || std::sscanf(node.c_str() + at + name.size() + 5,
                                               " \"x\": %d, \"y\": %d, \"width\": %d, \"height\": %d",
                                               &rect.x, &rect.y, &rect.width, &rect.height) != 4) {
        return std::nullopt;
    }
    return rect;
}

// sway floats the fixed-size window at its size, and the picture it shows has one screen pixel per
// buffer pixel: a grid line is one pixel wide in a screenshot at the output's scale.
TEST(EndToEndSway, FloatsTheWindowAtItsSizeAndShowsItSharp) {
    const TempDir temp;
    const ToneFeeder feeder = FeedTone(std::chrono::seconds(60));
    Program program(ProgramPath(), temp.Path() / "stderr.txt");
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.WaitForDiagnosticLines(2, std::chrono::seconds(20))) << program.Stderr();
    const CommandOutput tree = RunCommand("timeout -s KILL 10 swaymsg -r -t get_tree");
    const std::filesystem::path shot = temp.Path() / "screen.png";
    const bool grabbed = RunCommand("timeout -s KILL 20 grim " + shot.string()).ok;
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(program.WaitForExit(std::chrono::seconds(5)), 0) << program.Stderr();

    // The window's node: from its "type" to its "app_id", which sway writes after its rectangles.
    ASSERT_TRUE(tree.ok);
    const size_t appId = tree.text.find("\"app_id\": \"" QUORIN_APP_ID "\"");
    ASSERT_NE(appId, std::string::npos) << tree.text;
    const size_t type = tree.text.rfind("\"type\": ", appId);
    ASSERT_NE(type, std::string::npos);
    const std::string node = tree.text.substr(type, appId - type);
    EXPECT_EQ(node.rfind("\"type\": \"floating_con\"", 0), 0u) << node;
    const std::optional<WindowGeometry> rect = SwayRect(node, "rect");
    const std::optional<WindowGeometry> content = SwayRect(node, "window_rect");
    ASSERT_TRUE(rect && content) << node;
    // 960 x 626 pixels at scale 2: 480 x 313 points.
    EXPECT_EQ(content->width, 480);
    EXPECT_EQ(content->height, 313);

    ASSERT_TRUE(grabbed);
    const std::optional<RgbImage> screen = ReadPngFile(shot.c_str());
    ASSERT_TRUE(screen);
    // sway's headless output: 1280 x 720 pixels, 640 x 360 points at scale 2; grim takes its pixels.
    ASSERT_EQ(screen->width, 1280);
    const int left = 2 * (rect->x + content->x);
    const int top = 2 * (rect->y + content->y);
    const auto pixel = [&](int x, int y) {
        return screen->pixels[static_cast<size_t>((top + y) * screen->width + left + x)] & 0xFFFFFFu;
    };
    // The 1 kHz decade line at column 640 of 960, below the labels and the trace: one pixel wide,
    // white beside it but where a voltage line crosses.
    int rows = 0;
    for (int y = 300; y < 600; ++y) {
        if (pixel(639, y) != WHITE && pixel(639, y) == pixel(641, y)) {
            continue;
        }
        ++rows;
        EXPECT_EQ(pixel(640, y), DECADE_GREY) << y;
        EXPECT_EQ(pixel(639, y), WHITE) << y;
        EXPECT_EQ(pixel(641, y), WHITE) << y;
    }
    EXPECT_GT(rows, 280);
}

// ---------------------------------------------------------------------------------------------
// The command line

constexpr char USAGE_LINE[] = "Usage: quorin [--help | --version]\n";

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    const char* stdoutPath;  // where standard output goes; null: a file the test reads
    int status;
    std::string stdoutText;  // what standard output holds (for --help: its first line)
    std::string stderrText;
    std::vector<std::string> environment = {};  // NAME=VALUE, besides the test's own
};

void PrintTo(const CommandLineCase& c, std::ostream* out) {
    *out << c.name;
}

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

// Each answer comes without a window or a sound server: there is no display to open, and the sound
// servers' addresses (PulseAudio's and PipeWire's) are sockets of the test's own that nobody must
// connect to.
TEST_P(CommandLineTest, AnswersWithoutAWindowOrTheSoundSystem) {
    const CommandLineCase& c = GetParam();
    const TempDir temp;
    ASSERT_EQ(unsetenv("DISPLAY"), 0);
    ASSERT_EQ(unsetenv("WAYLAND_DISPLAY"), 0);
    const auto listen = [](const std::filesystem::path& socketPath) {
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        const bool listening = listener >= 0 &&
                               bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                               ::listen(listener, 4) == 0;
        return listening ? listener : -1;
    };
    const int pulseListener = listen(temp.Path() / "pulse.sock");
    const int pipeWireListener = listen(temp.Path() / "pipewire-0");
    ASSERT_GE(pulseListener, 0);
    ASSERT_GE(pipeWireListener, 0);
    ASSERT_EQ(setenv("PULSE_SERVER", ("unix:" + (temp.Path() / "pulse.sock").string()).c_str(), 1), 0);
    ASSERT_EQ(setenv("PIPEWIRE_REMOTE", (temp.Path() / "pipewire-0").c_str(), 1), 0);

    const std::filesystem::path outPath = c.stdoutPath ? c.stdoutPath : temp.Path() / "stdout.txt";
    const std::filesystem::path errPath = temp.Path() / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words = {"timeout", "-s", "KILL", "10", "env"};
    words.insert(words.end(), c.environment.begin(), c.environment.end());
    words.push_back(ProgramPath().string());
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const std::optional<int> status = WaitForChildExit(pid, milliseconds(10000));

    const auto read = [](const std::filesystem::path& path) {
        std::ifstream file(path);
        return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    };
    const std::string out = c.stdoutPath ? "" : read(outPath);
    const std::string err = read(errPath);
    EXPECT_EQ(status, c.status) << err;
    // The help goes on after its usage line, and points to the manual page.
    const bool help = c.args == std::vector<std::string>{"--help"};
    EXPECT_EQ(help ? out.substr(0, c.stdoutText.size()) : out, c.stdoutText);
    if (help) {
        EXPECT_NE(out.find("quorin(1)"), std::string::npos) << out;
    }
    EXPECT_EQ(err, c.stderrText);
    EXPECT_LT(accept(pulseListener, nullptr, nullptr), 0) << "the program connected to the PulseAudio server";
    EXPECT_LT(accept(pipeWireListener, nullptr, nullptr), 0) << "the program connected to the PipeWire daemon";
    close(pulseListener);
    close(pipeWireListener);
}

// --help lists every key and what the pointer does, as the manual page does.
TEST(CommandLineHelp, ListsEveryKeyAndThePointer) {
    const CommandOutput help = RunCommand("timeout -s KILL 10 " + ProgramPath().string() + " --help");
    ASSERT_TRUE(help.ok);
    for (const char* key : {"Esc", "Enter", "Alt+F4", "F1", "pointer", "Space", "Backspace", "double-click",
                            "Ctrl+S", "Ctrl+C"}) {
        EXPECT_NE(help.text.find(key), std::string::npos) << key << " is missing from:\n" << help.text;
    }
}

const std::string UNEXPECTED = "quorin: unexpected argument ";
// An instruction set no processor of this architecture has.
#ifdef __aarch64__
constexpr char LACKED_PATH[] = "sse2";
#else
constexpr char LACKED_PATH[] = "neon";
#endif
const std::string USAGE_HINT = " (usage: quorin [--help | --version])\n";

INSTANTIATE_TEST_SUITE_P(
    Args, CommandLineTest,
    testing::Values(
        CommandLineCase{"Help", {"--help"}, nullptr, 0, USAGE_LINE, ""},
        CommandLineCase{"Version", {"--version"}, nullptr, 0, "quorin " QUORIN_VERSION "\n", ""},
        CommandLineCase{"ShortOption", {"-h"}, nullptr, 2, "", UNEXPECTED + "'-h'" + USAGE_HINT},
        CommandLineCase{"Word", {"1000"}, nullptr, 2, "", UNEXPECTED + "'1000'" + USAGE_HINT},
        CommandLineCase{"Empty", {""}, nullptr, 2, "", UNEXPECTED + "''" + USAGE_HINT},
        CommandLineCase{
            "TwoOptions", {"--help", "--version"}, nullptr, 2, "", UNEXPECTED + "'--version'" + USAGE_HINT},
        CommandLineCase{"VersionToAFullDisk",
                        {"--version"},
                        "/dev/full",
                        1,
                        "",
                        "quorin: cannot write to standard output\n"},
        // The analysis the environment asks for is refused before any window or sound.
        CommandLineCase{"UnknownAnalysisPath",
                        {},
                        nullptr,
                        2,
                        "",
                        "quorin: QUORIN_ANALYSIS_ISA=avx1024: not one of avx512, avx2, sse2, neon, portable\n",
                        {"QUORIN_ANALYSIS_ISA=avx1024"}},
        CommandLineCase{"AnalysisPathTheProcessorLacks",
                        {},
                        nullptr,
                        2,
                        "",
                        "quorin: QUORIN_ANALYSIS_ISA=" + std::string(LACKED_PATH) +
                            ": this processor lacks that instruction set\n",
                        {"QUORIN_ANALYSIS_ISA=" + std::string(LACKED_PATH)}},
        CommandLineCase{"UnknownAnalysis",
                        {},
                        nullptr,
                        2,
                        "",
                        "quorin: QUORIN_ANALYSIS=fast: the only value is exact\n",
                        {"QUORIN_ANALYSIS=fast"}}),
    ParamName<CommandLineCase>);

// ---------------------------------------------------------------------------------------------
// Without a sound server, without a display

// Nothing wakes the idle window's loop but the window system and the close itself: SIGTERM must
// still end it at once, from whatever thread it lands on.
class NoSoundCloseTest : public testing::TestWithParam<CloseCase> {};

TEST_P(NoSoundCloseTest, WindowStaysWhiteAndClosesAtOnce) {
    const TempDir temp;
    Program program(ProgramPath(), temp.Path() / "stderr.txt");
    ASSERT_TRUE(program.Started());
    const std::optional<WindowGeometry> window = FindMainWindow();
    ASSERT_TRUE(window) << program.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const RgbImage shot = Screenshot(*window, temp.Path());

    // Timed from the moment the window goes, which the dialog hides before it stops anything, so
    // that xdotool's own start on a busy machine does not count.
    const XConnection x;
    // The window is destroyed soon after it is hidden: a look at it then must not end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Close(GetParam(), program, *window);
    std::optional<Clock::time_point> hidden;
    std::optional<int> status;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (!status && Clock::now() < deadline) {
        if (!hidden && x.MapState(window->id) != IsViewable) {
            hidden = Clock::now();
        }
        status = program.WaitForExit(milliseconds(1));
    }
    ASSERT_TRUE(status) << program.Stderr();
    const Clock::time_point ended = Clock::now();
    ASSERT_TRUE(hidden) << "the program ended with its window still shown";
    const milliseconds afterHiding = std::chrono::duration_cast<milliseconds>(ended - *hidden);
    std::printf("no sound server: the program ended %lld ms after its window went (%s)\n",
                static_cast<long long>(afterHiding.count()), GetParam().name);
    EXPECT_EQ(status, 0) << program.Stderr();
    EXPECT_LE(afterHiding, milliseconds(CLOSE_LIMIT_MS));
    EXPECT_EQ(CountPixels(shot, WHITE, 0, 0, shot.width, shot.height), WINDOW_WIDTH_PX * WINDOW_HEIGHT_PX);
    EXPECT_TRUE(program.DiagnosticLines().empty());
    // One line says why, once (this machine has no sound card, and ALSA no other capture device).
    EXPECT_EQ(program.Stderr(),
              std::string(NO_SERVER_LINE) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, NoSoundCloseTest,
                         testing::Values(CloseCase{"Escape", "Escape", nullptr},
                                         CloseCase{"Sigterm", nullptr, nullptr}),
                         ParamName<CloseCase>);

TEST(EndToEndNoDisplay, SaysSoInOneLineAndFails) {
    const TempDir temp;
    ASSERT_EQ(unsetenv("DISPLAY"), 0);
    ASSERT_EQ(unsetenv("WAYLAND_DISPLAY"), 0);
    // As on a bare console or a CI machine: no session runtime folder either, where the Wayland
    // client library would write a complaint of its own if asked to look for a display.
    ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
    Program program(ProgramPath(), temp.Path() / "stderr.txt");
    ASSERT_TRUE(program.Started());
    const std::optional<int> status = program.WaitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    const std::string text = program.Stderr();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("display"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// Measuring: the readout, the freeze, the clear of the peak hold, the save and the copy

constexpr uint32_t CURSOR_BLUE = 0x0066CC;
// A tone whose peak and label stand inside the view: 1 kHz at amplitude 4 000 reaches row 226
// ("175mV @ 1.000 kHz").
constexpr int16_t MEASURE_AMPLITUDE = 4000;
constexpr int MEASURE_PEAK_ROW = 226;

// A 1 kHz tone made of one block repeated: 50 whole periods, so the signal runs on unbroken and
// every block the program takes is the same.
ToneFeeder FeedRepeatedBlock(double frequencyHz, int16_t amplitude, int32_t seconds) {
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    EXPECT_NE(fifo, nullptr) << "run under scripts/with-sound-server";
    const std::vector<int16_t> block = MakeTone(frequencyHz, amplitude, 2205);
    std::vector<int16_t> signal;
    for (int32_t i = 0; i < seconds * 20; ++i) {
        signal.insert(signal.end(), block.begin(), block.end());
    }
    return ToneFeeder(fifo ? fifo : "/nonexistent", std::move(signal), std::chrono::minutes(2));
}

// Moves the pointer onto (x, y) of the window's client area, arriving from a few pixels left of it
// as a hand would: a window is not told of a pointer that only rests where it came in.
void PointAt(const WindowGeometry& window, int x, int y) {
    const std::string id = std::to_string(window.id);
    ASSERT_TRUE(RunCommand("timeout -s KILL 10 xdotool mousemove --window " + id + " " +
                           std::to_string(x - 3) + " " + std::to_string(y) + " mousemove --window " + id +
                           " " + std::to_string(x) + " " + std::to_string(y))
                    .ok);
}

// Moves the pointer off the window, to the screen's top left corner.
void PointAway() {
    ASSERT_TRUE(RunCommand("timeout -s KILL 10 xdotool mousemove 0 0").ok);
}

// The stem (folder and name, without the extension) of the save the program reports next in
// its standard error after `from` bytes, waiting up to 10 s; empty if none came.
std::string WaitForSavedStem(const Program& program, size_t from = 0) {
    std::string stem;
    WaitUntil(
        [&] {
            const std::string text = program.Stderr();
            const size_t at = text.find("quorin: saved ", from);
            const size_t end = at == std::string::npos ? at : text.find(".png, .csv and .raw\n", at);
            if (end == std::string::npos) {
                return false;
            }
            stem = text.substr(at + 14, end - at - 14);
            return true;
        },
        std::chrono::seconds(10));
    return stem;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// What quorin-frame prints of a frame: its lines by their first word.
std::map<std::string, std::string> FrameToolLines(const std::string& arguments) {
    const CommandOutput output = RunCommand(
        "QUORIN_FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "
        "timeout -s KILL 60 " QUORIN_FRAME_TOOL " " +
        arguments);
    EXPECT_TRUE(output.ok) << arguments;
    std::map<std::string, std::string> lines;
    std::istringstream stream(output.text);
    std::string line;
    while (std::getline(stream, line)) {
        const size_t space = line.find(' ');
        lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return lines;
}

// The CSV's lines after its header, split at the commas.
std::vector<std::vector<std::string>> CsvRows(const std::string& csv) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
            fields.push_back(line.substr(start, comma - start));
        }
        fields.push_back(line.substr(start));
        rows.push_back(fields);
    }
    return rows;
}

// Whether `a` and `b` are the same picture but where either shows the peak-hold trace, whose rows
// carry the program's whole history (the frame tool knows the one block only).
int CountDifferencesBesidesThePeakHold(const RgbImage& a, const RgbImage& b) {
    int differences = 0;
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
        differences +=
            a.pixels[i] != b.pixels[i] && a.pixels[i] != PEAK_HOLD_PINK && b.pixels[i] != PEAK_HOLD_PINK;
    }
    return differences + (a.pixels.size() == b.pixels.size() ? 0 : 1000000);
}

// quorin on a live tone, saving into a pictures folder of the test's own that the desktop's
// user-dirs file names (with $HOME in it).
class MeasureTest : public testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path home = m_temp.Path() / "home";
        std::filesystem::create_directories(home / ".config");
        std::filesystem::create_directories(home / "Bilder");
        std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        m_pictures = home / "Bilder";
    }

    // Starts the program and waits for its window and its first two diagnostic lines.
    void Start() {
        m_program.emplace(ProgramPath(), m_temp.Path() / "stderr.txt");
        ASSERT_TRUE(m_program->Started());
        m_window = FindMainWindow();
        ASSERT_TRUE(m_window) << m_program->Stderr();
        ASSERT_TRUE(m_program->WaitForDiagnosticLines(2, std::chrono::seconds(20))) << m_program->Stderr();
    }

    void CloseWithEscape() {
        PressKeys(*m_window, "Escape");
        EXPECT_EQ(WaitForEnd(*m_program, Clock::now(), std::chrono::seconds(5)).status, 0)
            << m_program->Stderr();
    }

    const TempDir m_temp;
    std::filesystem::path m_pictures;
    std::optional<Program> m_program;
    std::optional<WindowGeometry> m_window;
};

// The readout of a live tone, frozen and saved: the window shows what the saved picture holds, and
// the saved block through the frame tool gives the same trace, peak, label and readout, bit for
// bit; the readout's text is the column's exact level in that block. Ctrl+C's text reaches another
// X client. The pointer's leaving takes the readout away; Space resumes.
TEST_F(MeasureTest, ReadoutOfAFrozenToneAndItsSaveAgreeWithTheFrameTool) {
    const ToneFeeder feeder = FeedRepeatedBlock(TONE_HZ, MEASURE_AMPLITUDE, 60);
    Start();
    constexpr int COLUMN = 330;
    PointAt(*m_window, COLUMN, 150);
    std::this_thread::sleep_for(milliseconds(300));
    PressKeys(*m_window, "space");
    std::this_thread::sleep_for(milliseconds(300));
    PressKeys(*m_window, "ctrl+s");
    const std::string stem = WaitForSavedStem(*m_program);
    ASSERT_FALSE(stem.empty()) << m_program->Stderr();
    const RgbImage shot = Screenshot(*m_window, m_temp.Path());

    // The three files, in the folder the user-dirs file names, named by the local time.
    const std::filesystem::path stemPath(stem);
    EXPECT_EQ(stemPath.parent_path(), m_pictures);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char tail = 0;
    EXPECT_EQ(std::sscanf(stemPath.filename().c_str(), "quorin-%4d-%2d-%2d-%2d-%2d-%2d%c", &year, &month,
                          &day, &hour, &minute, &second, &tail),
              6)
        << stem;
    const std::string raw = ReadWholeFile(stem + ".raw");
    ASSERT_EQ(raw.size(), 4410u);
    const std::optional<RgbImage> saved = ReadPngFile((stem + ".png").c_str());
    ASSERT_TRUE(saved);
    // The picture is the client area as the window shows it: cursor line, readout, frozen mark.
    ASSERT_EQ(saved->width, WINDOW_WIDTH_PX);
    ASSERT_EQ(saved->height, WINDOW_HEIGHT_PX);
    EXPECT_EQ(saved->pixels, shot.pixels);
    EXPECT_GT(CountPixels(shot, CURSOR_BLUE, COLUMN, 21, COLUMN + 1, WINDOW_HEIGHT_PX), 250);
    EXPECT_EQ(CountPixels(shot, CURSOR_BLUE, 467, 4, 476, 15), 2 * 3 * 11);

    // The frame tool on the saved block (twice, so that its peak-hold trace has a history too),
    // with the same pointer and freeze: the same picture but for the peak-hold trace.
    const std::filesystem::path twice = m_temp.Path() / "twice.raw";
    std::ofstream(twice, std::ios::binary) << raw << raw;
    const std::filesystem::path toolPng = m_temp.Path() / "tool.png";
    std::map<std::string, std::string> tool = FrameToolLines(
        "--pointer " + std::to_string(COLUMN) + " --frozen " + twice.string() + " " + toolPng.string());
    const std::optional<RgbImage> toolPicture = ReadPngFile(toolPng.c_str());
    ASSERT_TRUE(toolPicture);
    EXPECT_EQ(CountDifferencesBesidesThePeakHold(*saved, *toolPicture), 0);
    EXPECT_EQ(tool["label"], "175mV @ 1.000 kHz");

    // The numbers: the trace's rows and the peak are the tool's; the readout's text is the
    // column's exact level as the CSV has it.
    const std::string csv = ReadWholeFile(stem + ".csv");
    const std::vector<std::vector<std::string>> rows = CsvRows(csv);
    ASSERT_EQ(rows.size(), static_cast<size_t>(WINDOW_WIDTH_PX));
    std::string traceRows;
    for (const auto& row : rows) {
        traceRows += (traceRows.empty() ? "" : " ") + row[3];
    }
    EXPECT_EQ(traceRows, tool["rows"]);
    int peakColumn = -1, peakRow = -1;
    double peakLevel = 0.0;
    ASSERT_EQ(std::sscanf(tool["peak"].c_str(), "%d %d %la", &peakColumn, &peakRow, &peakLevel), 3);
    EXPECT_EQ(peakColumn, 320);
    EXPECT_EQ(peakRow, MEASURE_PEAK_ROW);
    EXPECT_EQ(rows[320][5], "peak");
    EXPECT_EQ(static_cast<float>(std::stod(rows[320][2]) / static_cast<double>(5.722f)),
              static_cast<float>(peakLevel));
    const float level = static_cast<float>(std::stod(rows[COLUMN][2]) / static_cast<double>(5.722f));
    char readout[64];
    std::snprintf(
        readout, sizeof readout, "%4.3f kHz  %5.1f mV",
        static_cast<double>(static_cast<int>(std::stod(rows[COLUMN][1]))) * static_cast<double>(0.001f),
        static_cast<double>(
            static_cast<float>(static_cast<double>(level) * static_cast<double>(5.722f) * 1000.0)));
    EXPECT_EQ(tool["readout"], readout);

    // Ctrl+C: the same numbers, for another X client.
    PressKeys(*m_window, "ctrl+c");
    std::this_thread::sleep_for(milliseconds(300));
    const CommandOutput pasted = RunCommand("timeout -s KILL 10 xclip -o -selection clipboard");
    EXPECT_TRUE(pasted.ok);
    EXPECT_EQ(pasted.text, csv);

    // The pointer leaves: the frozen frame without cursor and readout, the mark still there.
    PointAway();
    std::this_thread::sleep_for(milliseconds(300));
    const RgbImage away = Screenshot(*m_window, m_temp.Path());
    EXPECT_EQ(CountPixels(away, CURSOR_BLUE, 0, 0, WINDOW_WIDTH_PX, WINDOW_HEIGHT_PX), 2 * 3 * 11);
    FrameToolLines("--frozen " + twice.string() + " " + toolPng.string());
    EXPECT_EQ(CountDifferencesBesidesThePeakHold(away, *ReadPngFile(toolPng.c_str())), 0);

    // Space resumes: frames again, and no mark.
    PressKeys(*m_window, "space");
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(CountPixels(Screenshot(*m_window, m_temp.Path()), CURSOR_BLUE, 0, 0, WINDOW_WIDTH_PX,
                          WINDOW_HEIGHT_PX),
              0);
    CloseWithEscape();
}

// Untouched, the window shows what quorin drew before it could be measured with: the frame tool's
// picture of the block shown (but for the peak-hold trace, which holds the program's history),
// with no cursor line, readout or mark, although the window opened under the resting pointer. A
// save, which changes nothing on the screen, gives the block.
TEST_F(MeasureTest, TheUntouchedWindowIsTheFrameToolsPicture) {
    const ToneFeeder feeder = FeedRepeatedBlock(TONE_HZ, MEASURE_AMPLITUDE, 60);
    Start();
    const RgbImage shot = Screenshot(*m_window, m_temp.Path());
    PressKeys(*m_window, "ctrl+s");
    const std::string stem = WaitForSavedStem(*m_program);
    ASSERT_FALSE(stem.empty()) << m_program->Stderr();
    const std::optional<RgbImage> saved = ReadPngFile((stem + ".png").c_str());
    ASSERT_TRUE(saved);
    const std::filesystem::path toolPng = m_temp.Path() / "tool.png";
    const std::map<std::string, std::string> tool = FrameToolLines(stem + ".raw " + toolPng.string());
    const std::optional<RgbImage> toolPicture = ReadPngFile(toolPng.c_str());
    ASSERT_TRUE(toolPicture);
    EXPECT_EQ(tool.at("label"), "175mV @ 1.000 kHz");
    // Every block is the same, so the screenshot taken before the save shows the saved frame.
    EXPECT_EQ(CountDifferencesBesidesThePeakHold(shot, *saved), 0);
    EXPECT_EQ(CountDifferencesBesidesThePeakHold(shot, *toolPicture), 0);
    EXPECT_EQ(CountPixels(shot, CURSOR_BLUE, 0, 0, WINDOW_WIDTH_PX, WINDOW_HEIGHT_PX), 0);
    CloseWithEscape();
}

// While frozen the picture stays as it is for 3 s and more, and capture goes on: the diagnostic
// line keeps coming, its share of blocks drawn falling.
TEST_F(MeasureTest, AFrozenPictureStaysWhileCaptureGoesOn) {
    // A tone that changes every 0.1 s, so that a picture that did not stay would show it.
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    ASSERT_NE(fifo, nullptr);
    std::vector<int16_t> signal;
    for (int i = 0; i < 600; ++i) {
        const std::vector<int16_t> piece = MakeTone(500.0 + 50.0 * (i % 20), MEASURE_AMPLITUDE, 4410);
        signal.insert(signal.end(), piece.begin(), piece.end());
    }
    const ToneFeeder feeder(fifo, signal, std::chrono::minutes(2));
    Start();
    PressKeys(*m_window, "space");
    std::this_thread::sleep_for(milliseconds(300));
    const size_t linesBefore = m_program->DiagnosticLines().size();
    const RgbImage frozen = Screenshot(*m_window, m_temp.Path());
    EXPECT_EQ(CountPixels(frozen, CURSOR_BLUE, 467, 4, 476, 15), 2 * 3 * 11);
    for (int look = 0; look < 7; ++look) {
        std::this_thread::sleep_for(milliseconds(500));
        EXPECT_EQ(Screenshot(*m_window, m_temp.Path()).pixels, frozen.pixels)
            << "after " << (look + 1) * 500 << " ms";
    }
    const std::vector<DiagnosticLine> lines = m_program->DiagnosticLines();
    ASSERT_GE(lines.size(), linesBefore + 2) << "the diagnostic line stopped while frozen";
    EXPECT_LT(lines.back().percent, lines[linesBefore].percent);
    PressKeys(*m_window, "space");
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_NE(Screenshot(*m_window, m_temp.Path()).pixels, frozen.pixels);
    CloseWithEscape();
}

// Backspace, or a double-click in the view, clears the peak hold: a tone that moved from 1 kHz to
// 2 kHz leaves no held trace at 1 kHz, and the held rows start again from the frames' own.
class ClearHoldTest : public MeasureTest, public testing::WithParamInterface<const char*> {};

TEST_P(ClearHoldTest, ClearsThePeakHold) {
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    ASSERT_NE(fifo, nullptr);
    std::vector<int16_t> signal = MakeTone(1000.0, MEASURE_AMPLITUDE, 44100 * 3);
    const std::vector<int16_t> block = MakeTone(2000.0, MEASURE_AMPLITUDE, 2205);
    for (int i = 0; i < 20 * 60; ++i) {
        signal.insert(signal.end(), block.begin(), block.end());
    }
    const ToneFeeder feeder(fifo, signal, std::chrono::minutes(2));
    Start();
    // The 1 kHz tone has been drawn; wait until 2 kHz has been for a while.
    std::this_thread::sleep_for(milliseconds(3500));
    const RgbImage before = Screenshot(*m_window, m_temp.Path());
    EXPECT_GT(CountPixels(before, PEAK_HOLD_PINK, 315, 0, 326, 300), 10) << "no held 1 kHz peak to clear";
    if (std::string(GetParam()) == "BackSpace") {
        PressKeys(*m_window, "BackSpace");
    } else {
        PointAt(*m_window, 200, 150);
        ASSERT_TRUE(RunCommand("timeout -s KILL 10 xdotool click --repeat 2 --delay 80 1").ok);
    }
    std::this_thread::sleep_for(milliseconds(500));
    PressKeys(*m_window, "space");
    PressKeys(*m_window, "ctrl+s");
    const std::string stem = WaitForSavedStem(*m_program);
    ASSERT_FALSE(stem.empty()) << m_program->Stderr();
    const std::optional<RgbImage> after = ReadPngFile((stem + ".png").c_str());
    ASSERT_TRUE(after);
    EXPECT_EQ(CountPixels(*after, PEAK_HOLD_PINK, 315, 0, 326, 300), 0);
    EXPECT_GT(CountPixels(*after, PEAK_HOLD_PINK, 360, 0, 375, 300), 10) << "no held 2 kHz peak";
    // Every block since the clear was the same: the held rows are its rows.
    for (const auto& row : CsvRows(ReadWholeFile(stem + ".csv"))) {
        ASSERT_EQ(row[4], row[3]) << "column " << row[0];
    }
    CloseWithEscape();
}

INSTANTIATE_TEST_SUITE_P(Ways, ClearHoldTest, testing::Values("BackSpace", "DoubleClick"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

// A save that cannot be written says why in one line and leaves the window as it was: drawing on.
TEST_F(MeasureTest, AFailedSaveSaysWhyAndTheWindowGoesOn) {
    std::ofstream(m_temp.Path() / "home" / ".config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"/proc\"\n";
    const ToneFeeder feeder = FeedRepeatedBlock(TONE_HZ, MEASURE_AMPLITUDE, 60);
    Start();
    PressKeys(*m_window, "ctrl+s");
    ASSERT_TRUE(WaitUntil(
        [&] { return m_program->Stderr().find("quorin: cannot save /proc/quorin-") != std::string::npos; },
        std::chrono::seconds(10)))
        << m_program->Stderr();
    const size_t lines = m_program->DiagnosticLines().size();
    EXPECT_TRUE(m_program->WaitForDiagnosticLines(lines + 2, std::chrono::seconds(10)));
    const std::string text = m_program->Stderr();
    const size_t at = text.find("quorin: cannot save");
    EXPECT_NE(text.find(".png: ", at), std::string::npos) << text;
    EXPECT_EQ(ReadWholeFile(m_temp.Path() / "stderr.txt").find("saved"), std::string::npos);
    CloseWithEscape();
}

// The faults a user meets in ordinary life: a sound server that comes late, is stopped or hangs;
// a close in any state of capture; standard streams that are closed, full or gone

// The private sound server of scripts/with-sound-server, which quorin records from: PulseAudio,
// or PipeWire (its daemon, through its own API) with pipewire-pulse beside it.
struct SoundServer {
    static bool IsPipeWire() {
        const char* kind = std::getenv("QUORIN_SOUND_SERVER_KIND");
        return kind != nullptr && std::string(kind) == "pipewire";
    }
    // Its processes (PulseAudio; or PipeWire's daemon and pipewire-pulse); empty when there are none.
    static std::vector<pid_t> Pids() {
        const char* folder = std::getenv("QUORIN_SOUND_FOLDER");
        std::vector<pid_t> pids;
        for (const char* file : IsPipeWire() ? std::vector<const char*>{"pipewire.pid", "pulse-server.pid"}
                                             : std::vector<const char*>{"pulse-server.pid"}) {
            std::ifstream pidFile(std::string(folder ? folder : "/nonexistent") + "/" + file);
            pid_t pid = 0;
            if (pidFile >> pid && pid > 0) {
                pids.push_back(pid);
            }
        }
        return pids;
    }
    // Kills it as a crash would ("kill"), or starts it again ("start"); true when that worked.
    static bool Control(const std::string& action) {
        const char* control = std::getenv("QUORIN_SOUND_SERVER_CONTROL");
        const std::string verb = action == "kill" && IsPipeWire() ? "kill-pipewire" : action;
        return control != nullptr && std::system((std::string(control) + " " + verb).c_str()) == 0;
    }
};

// SIGSTOP to a server's processes for as long as it lives (or until Resume), as a server stuck in
// a debugger or swapped out: its sockets still take connections, and nothing answers on them.
class StoppedServer {
public:
    explicit StoppedServer(std::vector<pid_t> pids) : m_pids(std::move(pids)) {
        m_stopped = !m_pids.empty() && std::all_of(m_pids.begin(), m_pids.end(),
                                                    [](pid_t pid) { return kill(pid, SIGSTOP) == 0; });
    }
    ~StoppedServer() { Resume(); }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;

    bool Stopped() const { return m_stopped; }
    void Resume() {
        for (const pid_t pid : m_pids) {
            kill(pid, SIGCONT);
        }
        m_stopped = false;
    }

private:
    std::vector<pid_t> m_pids;
    bool m_stopped = false;
};

// Whether process `pid` has a library whose file name contains `name` mapped.
bool MapsLibrary(pid_t pid, const std::string& name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The lines of `text`, without their newlines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}


// Whether `line` is what quorin says when the private server, stopped, does not answer: the
// server at PULSE_SERVER (PulseAudio, or pipewire-pulse), and PipeWire's daemon, or none.
bool IsNoAnswerLine(const std::string& line) {
    const char* server = std::getenv("PULSE_SERVER");
    return line == std::string("quorin: no sound input: ") +
                       (SoundServer::IsPipeWire() ? "the PipeWire daemon did not answer within 2 s and "
                                                  : "no PipeWire daemon answered and ") +
                       "the sound server at " + (server ? server : "?") +
                       " did not answer within 2 s; trying again every second";
}

// The states the capture thread may be in when the user closes the window.
enum class CaptureState {
    NO_SERVER,       // no server: trying once a second
    HUNG_SERVER,     // a server that accepts and never answers: inside libpulse's connect
    HUNG_PIPEWIRE,   // the same as PipeWire's daemon: inside libpipewire's connect
    STOPPED_SERVER,  // the real server under SIGSTOP: the same, with a server of the machine's kind
};

struct CaptureStateCase {
    const char* name;
    CaptureState state;
};

class CloseInEveryStateTest : public testing::TestWithParam<std::tuple<CaptureStateCase, CloseCase>> {};

// Esc, Enter, Alt+F4, a close from outside and SIGTERM end the program within 300 ms of the key or
// the signal, with status 0, whatever the capture thread is doing, on a machine whose other core
// is busy. A hung server holds libpulse's or libpipewire's connect for 2 s, and ALSA's PulseAudio
// plug-in for 30 s, were it tried: it is not (neither ALSA's configuration hook nor its plug-in is
// loaded).
TEST_P(CloseInEveryStateTest, EndsWithin300MsOfTheKeyOrSignal) {
    const auto& [stateCase, closeCase] = GetParam();
    const TempDir temp;
    std::optional<HungServer> hung;
    std::optional<StoppedServer> stopped;
    if (stateCase.state != CaptureState::STOPPED_SERVER) {
        ASSERT_EQ(setenv("PULSE_SERVER", "unix:/nonexistent/quorin-no-server.sock", 1), 0);
        ASSERT_EQ(setenv("PIPEWIRE_REMOTE", "/nonexistent/quorin-no-pipewire", 1), 0);
    }
    if (stateCase.state == CaptureState::HUNG_SERVER || stateCase.state == CaptureState::HUNG_PIPEWIRE) {
        hung.emplace(temp.Path());
        ASSERT_TRUE(hung->Listening());
        if (stateCase.state == CaptureState::HUNG_SERVER) {
            ASSERT_EQ(setenv("PULSE_SERVER", hung->Address().c_str(), 1), 0);
        } else {
            ASSERT_EQ(setenv("PIPEWIRE_REMOTE", hung->Path().c_str(), 1), 0);
        }
    } else if (stateCase.state == CaptureState::STOPPED_SERVER) {
        stopped.emplace(SoundServer::Pids());
        ASSERT_TRUE(stopped->Stopped()) << "run under scripts/with-sound-server";
    }
    Program program(ProgramPath(), temp.Path() / "stderr.txt");
    ASSERT_TRUE(program.Started());
    const std::optional<WindowGeometry> window = FindMainWindow();
    ASSERT_TRUE(window) << program.Stderr();
    if (stateCase.state == CaptureState::NO_SERVER) {
        // Past the first try and its line: between two tries.
        ASSERT_TRUE(WaitUntil([&] { return !program.Stderr().empty(); }, std::chrono::seconds(5)));
        std::this_thread::sleep_for(milliseconds(500));
        EXPECT_EQ(program.Stderr(), std::string(NO_SERVER_LINE) + "\n");
    } else {
        // The first try's connect lasts 2 s from the window's opening: the close comes inside it.
        if (hung) {
            ASSERT_TRUE(WaitUntil([&] { return hung->Accepted() > 0; }, milliseconds(1000)))
                << "the program did not reach the server";
        }
        EXPECT_EQ(program.Stderr(), "") << "the connect had ended before the close";
        EXPECT_FALSE(MapsLibrary(program.Pid(), "libasound_module")) << "ALSA was tried with a server there";
    }
    const BusyCore busy;
    const Ending ending = WaitForEnd(program, Close(closeCase, program, *window), std::chrono::seconds(5));
    std::printf("%s, %s: the program ended %lld ms after the close\n", stateCase.name, closeCase.name,
                static_cast<long long>(ending.time.count()));
    EXPECT_EQ(ending.status, 0) << program.Stderr();
    EXPECT_LE(ending.time, milliseconds(CLOSE_LIMIT_MS));
}

INSTANTIATE_TEST_SUITE_P(
    States, CloseInEveryStateTest,
    testing::Combine(testing::Values(CaptureStateCase{"NoServer", CaptureState::NO_SERVER},
                                     CaptureStateCase{"HungServer", CaptureState::HUNG_SERVER},
                                     CaptureStateCase{"HungPipeWire", CaptureState::HUNG_PIPEWIRE},
                                     CaptureStateCase{"StoppedServer", CaptureState::STOPPED_SERVER}),
                     testing::Values(CloseCase{"Escape", "Escape", nullptr},
                                     CloseCase{"Return", "Return", nullptr},
                                     CloseCase{"AltF4", "alt+F4", nullptr},
                                     CloseCase{"Sigterm", nullptr, nullptr},
                                     CloseCase{"WindowClose", nullptr, nullptr, true})),
    [](const testing::TestParamInfo<std::tuple<CaptureStateCase, CloseCase>>& param) {
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
    });

struct ServerAtStartCase {
    const char* name;
    bool stopped;  // the server is there but stopped (SIGSTOP), rather than not running
};

void PrintTo(const ServerAtStartCase& c, std::ostream* out) {
    *out << c.name;
}

class ServerAtStartTest : public testing::TestWithParam<ServerAtStartCase> {};

// A session may start quorin before its sound server, or with the server stopped: the window
// stays white with one line that says what was tried, quorin tries again once a second without
// another word, never through ALSA's plug-in of that server; once the server answers, capture
// starts within 2 s, one line says so, and every block is drawn from then on.
TEST_P(ServerAtStartTest, TheServerIsUsedWithinTwoSecondsOfAnswering) {
    const TempDir temp;
    std::optional<StoppedServer> stopped;
    if (GetParam().stopped) {
        stopped.emplace(SoundServer::Pids());
        ASSERT_TRUE(stopped->Stopped()) << "run under scripts/with-sound-server";
    } else {
        ASSERT_TRUE(SoundServer::Control("kill"));
    }
    const ToneFeeder feeder = FeedTone(std::chrono::seconds(90));
    Program program(ProgramPath(), temp.Path() / "stderr.txt");
    ASSERT_TRUE(program.Started());
    const std::optional<WindowGeometry> window = FindMainWindow();
    ASSERT_TRUE(window) << program.Stderr();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const RgbImage white = Screenshot(*window, temp.Path());
    EXPECT_EQ(CountPixels(white, WHITE, 0, 0, white.width, white.height), WINDOW_WIDTH_PX * WINDOW_HEIGHT_PX);
    const std::vector<std::string> waiting = Lines(program.Stderr());
    ASSERT_EQ(waiting.size(), 1u) << program.Stderr();
    if (GetParam().stopped) {
        EXPECT_TRUE(IsNoAnswerLine(waiting[0])) << waiting[0];
        EXPECT_FALSE(MapsLibrary(program.Pid(), "libasound_module")) << "ALSA was tried with a server there";
    } else {
        EXPECT_EQ(waiting[0], NO_SERVER_LINE);
    }

    if (stopped) {
        stopped->Resume();
    } else {
        ASSERT_TRUE(SoundServer::Control("start"));
    }
    const Clock::time_point answering = Clock::now();
    const std::string found = "quorin: sound input found\n";
    ASSERT_TRUE(
        WaitUntil([&] { return program.Stderr().find(found) != std::string::npos; }, std::chrono::seconds(5)))
        << program.Stderr();
    const auto startMs = std::chrono::duration_cast<milliseconds>(Clock::now() - answering).count();
    std::printf("%s: capture started %lld ms after the server could answer\n", GetParam().name,
                static_cast<long long>(startMs));
    EXPECT_LE(startMs, 2000);
    EXPECT_NE(RunCommand("timeout -s KILL 5 pactl list short source-outputs").text, "")
        << "no recording stream on the server";
    ASSERT_TRUE(program.WaitForDiagnosticLines(WARM_UP_LINES + STEADY_LINES, std::chrono::seconds(20)))
        << program.Stderr();
    ExpectBlocksDrawnOnceRunning(program.DiagnosticLines(), program.Stderr());
    // Besides these two, a line may say that the server moved the new recording to the source
    // made its default after it began (PipeWire's session manager does so).
    const std::vector<std::string> lines = Lines(program.Stderr());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("quorin: ") &&
                                       !line.starts_with("quorin: sound input moved to ");
                            }),
              2)
        << program.Stderr();
    PressKeys(*window, "Escape");
    EXPECT_EQ(WaitForEnd(program, Clock::now(), std::chrono::seconds(5)).status, 0) << program.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerAtStartTest,
                         testing::Values(ServerAtStartCase{"Late", false},
                                         ServerAtStartCase{"Stopped", true}),
                         ParamName<ServerAtStartCase>);

// What a launcher, a shell or a terminal leaves as standard output and error.
enum class Streams {
    BOTH_CLOSED,      // quorin >&- 2>&-
    FULL_PIPE,        // a pipe that nobody reads, full from the start
    PAUSED_TERMINAL,  // a terminal whose output Ctrl+S stopped
    READER_GONE,      // quorin 2>&1 | head: the reader reads a line and leaves
};

struct StreamsCase {
    const char* name;
    Streams streams;
};

void PrintTo(const StreamsCase& c, std::ostream* out) {
    *out << c.name;
}

// Everything readable on `fd` (non-blocking) within `span`, looking every 10 ms.
std::string ReadFor(int fd, milliseconds span) {
    std::string text;
    const Clock::time_point end = Clock::now() + span;
    while (Clock::now() < end) {
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<size_t>(got));
        } else {
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    return text;
}

// Whether the tone's 2 x 2 red marker stands where it stands for the 1 kHz tone (x 319-320, rows
// 0-1) in a screenshot of `window`.
bool ShowsTheTonesMarker(const WindowGeometry& window, const std::filesystem::path& folder) {
    const RgbImage shot = Screenshot(window, folder);
    return CountPixels(shot, MARKER_RED, 319, 0, 321, 2) == 4;
}

class StandardStreamsTest : public testing::TestWithParam<StreamsCase> {};

// Whatever standard output and error are, drawing goes on and Escape ends the program at once: a
// closed descriptor holds /dev/null (not the next socket opened); a line that cannot be written
// now is dropped and counted, and the first one that can be written says how many were; a reader
// that went away ends nothing (no SIGPIPE). The caller's pipe or terminal keeps its blocking mode.
TEST_P(StandardStreamsTest, DrawingGoesOnAndEscapeClosesAtOnce) {
    const Streams streams = GetParam().streams;
    const TempDir temp;
    // The tone for 8 s, then silence: a window still drawing shows the tone's marker go.
    const ToneFeeder feeder = FeedTone(std::chrono::seconds(8));
    int ours = -1;    // the test's end: the pipe's read end, the terminal's master
    int theirs = -1;  // the program's standard error
    if (streams == Streams::FULL_PIPE || streams == Streams::READER_GONE) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        ours = ends[0];
        theirs = ends[1];
        fcntl(ours, F_SETFL, O_NONBLOCK);
        if (streams == Streams::FULL_PIPE) {
            ASSERT_GT(fcntl(theirs, F_SETPIPE_SZ, 4096), 0);
            fcntl(theirs, F_SETFL, O_NONBLOCK);
            const std::string filler(512, 'x');
            while (write(theirs, filler.data(), filler.size()) > 0) {
            }
            fcntl(theirs, F_SETFL, 0);
        }
    } else if (streams == Streams::PAUSED_TERMINAL) {
        ASSERT_EQ(openpty(&ours, &theirs, nullptr, nullptr, nullptr), 0);
        fcntl(ours, F_SETFD, FD_CLOEXEC);
        fcntl(theirs, F_SETFD, FD_CLOEXEC);
        fcntl(ours, F_SETFL, O_NONBLOCK);
        ASSERT_EQ(write(ours, "\x13", 1), 1);  // Ctrl+S, typed
    }
    Program program(ProgramPath(), "", [&](posix_spawn_file_actions_t* actions) {
        if (streams == Streams::BOTH_CLOSED) {
            posix_spawn_file_actions_addclose(actions, 1);
            posix_spawn_file_actions_addclose(actions, 2);
        } else {
            posix_spawn_file_actions_adddup2(actions, theirs, 2);
        }
    });
    ASSERT_TRUE(program.Started());
    const std::optional<WindowGeometry> window = FindMainWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(TimeToFirstFrame(program, std::chrono::seconds(20))) << "no frame drawn";

    if (streams == Streams::BOTH_CLOSED) {
        for (const int fd : {1, 2}) {
            std::error_code error;
            EXPECT_EQ(std::filesystem::read_symlink(
                          "/proc/" + std::to_string(program.Pid()) + "/fd/" + std::to_string(fd), error),
                      "/dev/null")
                << "descriptor " << fd;
        }
    } else if (streams == Streams::FULL_PIPE || streams == Streams::PAUSED_TERMINAL) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        EXPECT_EQ(fcntl(theirs, F_GETFL) & O_NONBLOCK, 0)
            << "the caller's pipe or terminal was made non-blocking";
        if (streams == Streams::FULL_PIPE) {
            ReadFor(ours, milliseconds(50));  // drains the filler
        } else {
            ASSERT_EQ(write(ours, "\x11", 1), 1);  // Ctrl+Q
        }
        std::string text = ReadFor(ours, milliseconds(2600));
        std::erase(text, '\r');
        const std::vector<std::string> lines = Lines(text);
        ASSERT_GE(lines.size(), 3u) << text;
        int dropped = 0;
        EXPECT_EQ(std::sscanf(lines[0].c_str(),
                              "quorin: %d lines dropped before this one: standard error was full", &dropped),
                  1)
            << text;
        // A line goes with every 20th frame: each one dropped stands for 20 frames drawn while
        // standard error was full, about 5 s at 20 frames a second.
        EXPECT_GE(dropped, 4) << "drawing stopped while standard error was full";
        for (size_t i = 1; i < lines.size(); ++i) {
            int percent = 0;
            EXPECT_EQ(std::sscanf(lines[i].c_str(), "processed buffers : %d%% ", &percent), 1) << lines[i];
        }
    } else {
        std::string text;
        ASSERT_TRUE(WaitUntil(
            [&] {
                text += ReadFor(ours, milliseconds(20));
                return text.find("processed buffers") != std::string::npos;
            },
            std::chrono::seconds(20)));
        close(ours);
        ours = -1;
    }
    // Past the tone: a window that goes on drawing shows its marker no more.
    ASSERT_TRUE(
        WaitUntil([&] { return !ShowsTheTonesMarker(*window, temp.Path()); }, std::chrono::seconds(20)))
        << "the window stopped following the input";
    EXPECT_FALSE(program.WaitForExit(milliseconds(0))) << "the program ended by itself";

    const BusyCore busy;
    const Ending ending = WaitForEnd(program, PressKeysTimed(*window, "Escape"), std::chrono::seconds(5));
    std::printf("%s: the program ended %lld ms after Escape\n", GetParam().name,
                static_cast<long long>(ending.time.count()));
    EXPECT_EQ(ending.status, 0);
    EXPECT_LE(ending.time, milliseconds(CLOSE_LIMIT_MS));
    for (const int fd : {ours, theirs}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, StandardStreamsTest,
                         testing::Values(StreamsCase{"BothClosed", Streams::BOTH_CLOSED},
                                         StreamsCase{"FullPipe", Streams::FULL_PIPE},
                                         StreamsCase{"PausedTerminal", Streams::PAUSED_TERMINAL},
                                         StreamsCase{"ReaderGone", Streams::READER_GONE}),
                         ParamName<StreamsCase>);

}  // namespace
