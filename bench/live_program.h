// The benchmarks' view of a running program from outside: what its threads and other processes
// have used (from /proc), and quorin itself, built with QUORIN_LATENCY_TRACE, run with its
// standard error read line by line, so that a measuring window can run from one of its frame cost
// lines to a later one. bench/live_rig.cpp and bench/system_rig.cpp use it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Clock = std::chrono::steady_clock;

// What one thread has used so far: CPU in nanoseconds (the scheduler's own count, not ticks) and
// the times it went to sleep or was preempted.
struct ThreadUse {
    std::string name;
    double cpuNs = 0.0;
    long long switches = 0;
};

// Every thread of `pid`, by thread id.
std::map<std::string, ThreadUse> ThreadsOf(pid_t pid);

// The CPU, in nanoseconds, that the threads of `pids` that still run have used so far.
double ProcessesCpuNs(const std::vector<pid_t>& pids);

// What the program wrote at one of its frame cost lines, with its threads' use and the CPU of the
// watched processes (see LiveProgram) when the line came.
struct CostMark {
    Clock::time_point when;
    double analysisUs = 0.0, otherUiUs = 0.0, captureUs = 0.0;  // per frame
    int frames = 0;
    std::map<std::string, ThreadUse> threads;
    double watchedCpuNs = 0.0;
};

// The program, its standard error collected line by line on a thread of the rig's; at each frame
// cost line that thread also takes the use of the program's threads and of `watched` at once.
class LiveProgram {
public:
    explicit LiveProgram(const std::string& path, std::vector<pid_t> watched = {});
    ~LiveProgram();
    LiveProgram(const LiveProgram&) = delete;
    LiveProgram& operator=(const LiveProgram&) = delete;

    pid_t Pid() const { return m_pid; }

    // Asks the program to close and waits for it; its exit status.
    int Stop();

    // The lines written after `from`, up to and including `to`.
    std::vector<std::string> LinesBetween(Clock::time_point from, Clock::time_point to);

    // The first frame cost line after `after` and the one `count` lines later, once both have come;
    // nothing if they have not come by `deadline`.
    std::optional<std::pair<CostMark, CostMark>> WaitForCostMarks(Clock::time_point after, size_t count,
                                                                  Clock::time_point deadline);

    // The frame cost lines after `from`, up to and including `to`.
    std::vector<CostMark> MarksBetween(Clock::time_point from, Clock::time_point to);

private:
    pid_t m_pid = -1;
    std::vector<pid_t> m_watched;
    std::mutex m_lock;
    std::vector<std::pair<Clock::time_point, std::string>> m_lines;
    std::vector<CostMark> m_marks;
    std::thread m_reader;
};

// A window of steady running, from one frame cost line to a later one, so that it holds whole
// frames, as many as those lines count.
struct CostWindow {
    Clock::time_point from, to;
    double seconds = 0.0;
    double frames = 0.0;     // drawn in the window
    int blocksReceived = 0;  // stored in the window, as the program's "blocks received" lines count
    // The program's own figures, per frame: its analysis, the rest of its UI thread, its capture
    // threads (the capture thread and the wave input's audio thread).
    double analysisMs = 0.0, otherUiMs = 0.0, captureMs = 0.0;
    double processCpuMs = 0.0;        // the whole program's CPU in the window
    double watchedCpuMs = 0.0;        // the watched processes' CPU in the window
    std::vector<double> latenciesMs;  // each drawn block's time from its store to the screen
    int percent = -1;                 // the last diagnostic line's share of blocks drawn since the start
    std::map<std::string, ThreadUse> threadsBefore, threadsAfter;
};

// Waits `settle` (past the first frame, which builds the tables, and the start of the stream),
// then measures from the next frame cost line to the one `lines` later; nothing when they do not
// come within 2 s a line and 10 s more.
std::optional<CostWindow> MeasureCostWindow(LiveProgram& program, std::chrono::seconds settle, size_t lines);

// Prints each of the program's threads' CPU per drawn frame and wake-ups a second in `window`.
void PrintThreads(const CostWindow& window);

// The value below which `fraction` of `values` lie (the median at 0.5); 0 for none.
double Percentile(std::vector<double> values, double fraction);
