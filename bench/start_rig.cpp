// How soon quorin shows itself: runs PROGRAM (and, in turn with it, BASELINE, another build to
// compare with) RUNS times each against the private sound server of scripts/with-sound-server and
// the X server of scripts/with-xvfb, the server's pipe source fed a 1 kHz tone in real time, and
// times from the start of the process to its window on the screen and to its first frame (the
// 1 kHz decade line, which only a drawn frame has, seen at one pixel of the window). Prints each
// run and the medians. bench/start-time runs it.
//
//   start_rig RUNS PROGRAM [BASELINE]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tone_feeder.h"

// Xlib last: its macros (None, Bool, Status) would clash with names in the headers above.
#include "tests/support/x_connection.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long DECADE_GREY = 0x646464;
constexpr int FRAME_PROBE_X = 320;  // the 1 kHz decade line
constexpr int FRAME_PROBE_Y = 160;
constexpr auto LOOK_EVERY = std::chrono::milliseconds(2);
constexpr auto RUN_LIMIT = std::chrono::seconds(10);

struct StartTimes {
    double windowMs = -1.0;  // -1: never within RUN_LIMIT
    double frameMs = -1.0;
};

// One start of `program`: its times, then it is ended with SIGTERM (SIGKILL if it lingers).
StartTimes TimeOneStart(const std::string& program, const XConnection& x) {
    StartTimes times;
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const Clock::time_point start = Clock::now();
    const bool started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) {
        return times;
    }
    const auto since = [&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    while (Clock::now() - start < RUN_LIMIT && times.frameMs < 0.0) {
        for (const ::Window window : x.FindWindows("quorin")) {
            if (times.windowMs < 0.0) {
                times.windowMs = since();
            }
            XImage* pixel =
                XGetImage(x.Get(), window, FRAME_PROBE_X, FRAME_PROBE_Y, 1, 1, AllPlanes, ZPixmap);
            if (pixel != nullptr) {
                if ((XGetPixel(pixel, 0, 0) & 0xFFFFFFu) == DECADE_GREY) {
                    times.frameMs = since();
                }
                XDestroyImage(pixel);
            }
        }
        std::this_thread::sleep_for(LOOK_EVERY);
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 500 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The next start must not see this window still on the screen.
    while (!x.FindWindows("quorin").empty()) {
        std::this_thread::sleep_for(LOOK_EVERY);
    }
    return times;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? -1.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || std::atoi(argv[1]) < 1) {
        std::fprintf(stderr, "usage: %s RUNS PROGRAM [BASELINE]\n", argv[0]);
        return 2;
    }
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    const XConnection x;
    if (fifo == nullptr || x.Get() == nullptr) {
        std::fprintf(stderr, "%s: run under scripts/with-xvfb and scripts/with-sound-server\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    std::vector<std::string> programs(argv + 2, argv + argc);
    const ToneFeeder feeder(fifo, MakeTone(1000.0, 13107, FEEDER_RATE_HZ * 600), std::chrono::minutes(30));
    std::vector<std::vector<double>> windowMs(programs.size()), frameMs(programs.size());
    for (int run = 0; run < runs; ++run) {
        // In turn, the order alternating, so that a drift of the machine weighs on both.
        for (size_t k = 0; k < programs.size(); ++k) {
            const size_t i = run % 2 ? programs.size() - 1 - k : k;
            const StartTimes times = TimeOneStart(programs[i], x);
            std::printf("%s run %d: window %.1f ms, first frame %.1f ms\n", programs[i].c_str(), run + 1,
                        times.windowMs, times.frameMs);
            std::fflush(stdout);
            if (times.windowMs >= 0.0) {
                windowMs[i].push_back(times.windowMs);
            }
            if (times.frameMs >= 0.0) {
                frameMs[i].push_back(times.frameMs);
            }
        }
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        std::printf("%s: median of %zu runs: window %.1f ms, first frame %.1f ms\n", programs[i].c_str(),
                    frameMs[i].size(), Median(windowMs[i]), Median(frameMs[i]));
    }
    return 0;
}
