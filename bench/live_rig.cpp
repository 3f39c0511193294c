// The whole program's cost on a live tone: runs quorin (built with QUORIN_LATENCY_TRACE) against
// the private sound server of scripts/with-sound-server and the X server of scripts/with-xvfb,
// feeds the server's pipe source a 1 kHz tone in real time, and measures over a window of steady
// running: CPU per drawn frame in all and by thread, each thread's wake-ups a second, the share
// of blocks drawn, the block-to-screen latency, and what the program itself measures a frame costs
// (its analysis, the rest of its UI thread, its capture threads), set against the whole process.
// The window runs from one of the program's frame cost lines to a later one, so that it holds
// whole frames, as many as those lines count. Then it stops the tone and measures the CPU while the
// source is stalled. bench/live-cpu runs it.
//
// With --pointer it measures instead what the readout costs: in one run of the program, PAIRS
// pairs of stretches of SECONDS with the pointer away from the window and over the view (the
// order alternating from pair to pair), the frames' cost in each, and the medians' ratio.
// bench/readout-cpu runs it.
//
//   live_rig PROGRAM [RUNS] [SECONDS]
//   live_rig --pointer PROGRAM [PAIRS] [SECONDS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/live_program.h"
#include "tests/support/tone_feeder.h"

namespace {

struct RunResult {
    double cpuMsPerFrame = 0.0;
    // The program's own figures, per frame: its analysis, the rest of its UI thread, its capture
    // threads; and the whole process less the analysis.
    double analysisMs = 0.0, otherUiMs = 0.0, captureMs = 0.0;
    double besidesAnalysisMs = 0.0;
    double shareDrawnPercent = 0.0;  // frames drawn per block received in the window
    double latencyP50Ms = 0.0, latencyP99Ms = 0.0, latencyMaxMs = 0.0;
    double stalledCpuMs = 0.0;
    double closeMs = 0.0;  // from SIGTERM to the program's end
};

RunResult MeasureOneRun(const std::string& programPath, const char* fifo, double seconds) {
    ToneFeeder feeder(fifo, MakeTone(1000.0, 13107, static_cast<int32_t>(FEEDER_RATE_HZ * (seconds + 4.0))),
                      std::chrono::milliseconds(static_cast<int>((seconds + 30.0) * 1000)));
    LiveProgram program(programPath);
    RunResult result;
    if (program.Pid() <= 0) {
        std::fprintf(stderr, "live_rig: cannot start %s\n", programPath.c_str());
        return result;
    }
    // Past the first frame (which builds the tables) and the start of the stream; then from one
    // frame cost line to the one a second (20 frames) per second of the run later.
    const std::optional<CostWindow> window = MeasureCostWindow(
        program, std::chrono::seconds(2), std::max<size_t>(1, static_cast<size_t>(std::lround(seconds))));
    if (!window) {
        std::fprintf(
            stderr,
            "live_rig: the program wrote no frame cost lines (is it a QUORIN_LATENCY_TRACE build?)\n");
        return result;
    }
    result.analysisMs = window->analysisMs;
    result.otherUiMs = window->otherUiMs;
    result.captureMs = window->captureMs;
    result.shareDrawnPercent =
        window->blocksReceived > 0 ? 100.0 * window->frames / window->blocksReceived : 0.0;
    PrintThreads(*window);
    result.cpuMsPerFrame = window->frames > 0 ? window->processCpuMs / window->frames : 0.0;
    result.besidesAnalysisMs = result.cpuMsPerFrame - result.analysisMs;
    const double programSumMs = result.analysisMs + result.otherUiMs + result.captureMs;
    std::printf(
        "  the program's own measure per frame: analysis %.3f ms, other-ui %.3f ms, capture %.3f ms; sum "
        "%.3f ms of the whole process's %.3f ms (everything else %.3f ms); besides the analysis %.3f ms\n",
        result.analysisMs, result.otherUiMs, result.captureMs, programSumMs, result.cpuMsPerFrame,
        result.cpuMsPerFrame - programSumMs, result.besidesAnalysisMs);
    result.latencyP50Ms = Percentile(window->latenciesMs, 0.50);
    result.latencyP99Ms = Percentile(window->latenciesMs, 0.99);
    result.latencyMaxMs = Percentile(window->latenciesMs, 1.0);

    // The source stalls: the feeder stops writing and the pipe source sends nothing more.
    feeder.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto stallBefore = ThreadsOf(program.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto stallAfter = ThreadsOf(program.Pid());
    for (const auto& [tid, use] : stallAfter) {
        const auto was = stallBefore.find(tid);
        result.stalledCpuMs += (use.cpuNs - (was != stallBefore.end() ? was->second.cpuNs : 0.0)) / 1e6;
    }
    const Clock::time_point stopping = Clock::now();
    const int status = program.Stop();
    result.closeMs = std::chrono::duration<double, std::milli>(Clock::now() - stopping).count();
    std::printf(
        "  %.0f frames in %.1f s, %.1f %% of the %d blocks received drawn (since the start: %d %%, the "
        "diagnostic line), CPU %.3f ms per frame, latency p50 %.2f ms p99 %.2f ms max %.2f ms; stalled "
        "source: %.2f ms CPU in 3 s; ended %.0f ms after SIGTERM with status %d\n",
        window->frames, window->seconds, result.shareDrawnPercent, window->blocksReceived, window->percent,
        result.cpuMsPerFrame, result.latencyP50Ms, result.latencyP99Ms, result.latencyMaxMs,
        result.stalledCpuMs, result.closeMs, status);
    return result;
}

// What the frames cost over `seconds` of steady running from now: CPU per frame of the whole
// process (from /proc) and the program's own measure, the sum of its analysis, the rest of its UI
// thread and its capture threads.
struct StretchCost {
    double processMsPerFrame = 0.0;
    double programMsPerFrame = 0.0;
    double analysisMs = 0.0;
    double otherUiMs = 0.0;
};

std::optional<StretchCost> MeasureStretch(LiveProgram& program, double seconds) {
    const size_t lines = std::max<size_t>(1, static_cast<size_t>(std::lround(seconds)));
    const auto marks = program.WaitForCostMarks(
        Clock::now(), lines,
        Clock::now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2 * seconds + 10)));
    if (!marks) {
        return std::nullopt;
    }
    const auto& [first, last] = *marks;
    StretchCost cost;
    double frames = 0.0;
    for (const CostMark& mark : program.MarksBetween(first.when, last.when)) {
        frames += mark.frames;
        cost.analysisMs += mark.analysisUs * mark.frames / 1000.0;
        cost.otherUiMs += mark.otherUiUs * mark.frames / 1000.0;
        cost.programMsPerFrame += (mark.analysisUs + mark.otherUiUs + mark.captureUs) * mark.frames / 1000.0;
    }
    double cpuNs = 0.0;
    for (const auto& [tid, use] : last.threads) {
        const auto was = first.threads.find(tid);
        cpuNs += use.cpuNs - (was != first.threads.end() ? was->second.cpuNs : 0.0);
    }
    cost.processMsPerFrame = cpuNs / 1e6 / frames;
    cost.programMsPerFrame /= frames;
    cost.analysisMs /= frames;
    cost.otherUiMs /= frames;
    return cost;
}

int MeasurePointer(const std::string& programPath, const char* fifo, int pairs, double seconds) {
    ToneFeeder feeder(
        fifo, MakeTone(1000.0, 13107, static_cast<int32_t>(FEEDER_RATE_HZ * (2 * pairs * seconds + 30))),
        std::chrono::milliseconds(static_cast<int>((2 * pairs * seconds + 60) * 1000)));
    LiveProgram program(programPath);
    if (program.Pid() <= 0) {
        std::fprintf(stderr, "live_rig: cannot start %s\n", programPath.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string window;
    if (FILE* search =
            popen("timeout -s KILL 10 xdotool search --sync --onlyvisible --name '^quorin$'", "r")) {
        char id[64] = "";
        if (std::fgets(id, sizeof id, search) != nullptr) {
            window = std::to_string(std::strtoul(id, nullptr, 10));
        }
        pclose(search);
    }
    if (window.empty()) {
        std::fprintf(stderr, "live_rig: no window titled quorin\n");
        return 1;
    }
    // Over column 330, arriving from the left as a hand does; away: the screen's corner.
    const std::string over =
        "xdotool mousemove --window " + window + " 327 150 mousemove --window " + window + " 330 150";
    const std::string away = "xdotool mousemove 0 0";
    std::vector<double> out, in, outProgram, inProgram;
    for (int pair = 0; pair < pairs; ++pair) {
        for (int step = 0; step < 2; ++step) {
            const bool inView = (pair + step) % 2 == 1;
            if (std::system((inView ? over : away).c_str()) != 0) {
                std::fprintf(stderr, "live_rig: xdotool failed\n");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const std::optional<StretchCost> cost = MeasureStretch(program, seconds);
            if (!cost) {
                std::fprintf(stderr, "live_rig: no frame cost lines (is it a QUORIN_LATENCY_TRACE build?)\n");
                return 1;
            }
            std::printf(
                "  pair %d, pointer %-7s process %.3f ms/frame; the program's own: %.3f ms (analysis %.3f, "
                "other-ui %.3f)\n",
                pair + 1, inView ? "in view" : "away", cost->processMsPerFrame, cost->programMsPerFrame,
                cost->analysisMs, cost->otherUiMs);
            std::fflush(stdout);
            (inView ? in : out).push_back(cost->processMsPerFrame);
            (inView ? inProgram : outProgram).push_back(cost->programMsPerFrame);
        }
    }
    const double outMedian = Percentile(out, 0.5), inMedian = Percentile(in, 0.5);
    const double outProgramMedian = Percentile(outProgram, 0.5), inProgramMedian = Percentile(inProgram, 0.5);
    std::printf(
        "median of %d stretches each: process %.3f ms per frame with the pointer away, %.3f ms in view "
        "(ratio "
        "%.3f); the program's own measure %.3f and %.3f ms (ratio %.3f)\n",
        pairs, outMedian, inMedian, inMedian / outMedian, outProgramMedian, inProgramMedian,
        inProgramMedian / outProgramMedian);
    program.Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool pointer = argc > 1 && std::string(argv[1]) == "--pointer";
    if (pointer) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [RUNS] [SECONDS]\n", argv[0]);
        return 2;
    }
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    if (fifo == nullptr) {
        std::fprintf(stderr,
                     "live_rig: run under scripts/with-sound-server (QUORIN_SOURCE_FIFO is not set)\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 10.0;
    if (pointer) {
        return MeasurePointer(argv[1], fifo, runs, seconds);
    }
    std::vector<RunResult> results;
    for (int run = 1; run <= runs; ++run) {
        std::printf("run %d of %d:\n", run, runs);
        std::fflush(stdout);
        results.push_back(MeasureOneRun(argv[1], fifo, seconds));
    }
    const auto median = [&](double RunResult::*field) {
        std::vector<double> values;
        for (const RunResult& result : results) {
            values.push_back(result.*field);
        }
        return Percentile(values, 0.5);
    };
    std::printf(
        "median of %d runs: CPU %.3f ms per drawn frame, %.1f %% of blocks drawn, latency p50 %.2f ms "
        "p99 %.2f ms, stalled source %.2f ms CPU in 3 s, close %.0f ms\n",
        runs, median(&RunResult::cpuMsPerFrame), median(&RunResult::shareDrawnPercent),
        median(&RunResult::latencyP50Ms), median(&RunResult::latencyP99Ms), median(&RunResult::stalledCpuMs),
        median(&RunResult::closeMs));
    std::printf(
        "median of %d runs, per drawn frame: besides the analysis %.3f ms; analysis %.3f ms, "
        "other-ui %.3f ms, capture %.3f ms (the program's own measure)\n",
        runs, median(&RunResult::besidesAnalysisMs), median(&RunResult::analysisMs),
        median(&RunResult::otherUiMs), median(&RunResult::captureMs));
    return 0;
}
