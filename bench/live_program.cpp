/*
 * Starts a program with its standard error on a pipe and turns what it writes, together with CPU
 * counts read from /proc, into costs per frame. A reader thread stamps each line and, at a frame
 * cost line, also snapshots thread use; it shares the lines and marks with the querying thread
 * under one lock. MeasureCostWindow waits for two such marks, then subtracts their running totals
 * and sums up the lines between them. Stop or the destructor ends the program, which closes the
 * pipe and so lets the reader finish.
 */
#include "bench/live_program.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// Reads to the end of the stream rather than by file size, since files under /proc report a size
// of 0. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

std::map<std::string, ThreadUse> ThreadsOf(pid_t pid) {
    std::map<std::string, ThreadUse> threads;
    // With an error code given, a process that has already gone yields an empty map instead of an
    // exception.
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        ThreadUse use;
        std::istringstream(ReadFile(task.path() / "comm")) >> use.name;
        // The first field of schedstat is the time spent on the CPU, in nanoseconds.
        std::istringstream(ReadFile(task.path() / "schedstat")) >> use.cpuNs;
        std::istringstream status(ReadFile(task.path() / "status"));
        std::string line;
        while (std::getline(status, line)) {
            long long count = 0;
            // sscanf matches from the start of the line, so the first pattern does not also catch
            // the nonvoluntary line; the two counts are added.
            if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lld", &count) == 1 ||
                std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lld", &count) == 1) {
                use.switches += count;
            }
        }
        threads[task.path().filename().string()] = use;
    }
    return threads;
}

double ProcessesCpuNs(const std::vector<pid_t>& pids) {
    double cpuNs = 0.0;
    for (const pid_t pid : pids) {
        for (const auto& [tid, use] : ThreadsOf(pid)) {
            cpuNs += use.cpuNs;
        }
    }
    return cpuNs;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0.0;
    }
    // The index is the fraction of the count, rounded down: of 4 values, 0.5 takes index 2, the
    // upper of the middle two. At 1.0 the index would be 4, and the minimum brings it back to 3,
    // the largest value.
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

LiveProgram::LiveProgram(const std::string& path, std::vector<pid_t> watched)
    : m_watched(std::move(watched)) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        // Callers tell a failed start by Pid() not being positive. The reader still starts, and
        // meets the end of the pipe at once.
        m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end, or the reader would never see the end of the
    // stream after the program exits.
    close(pipeFds[1]);
    // The pid is captured by value because Stop changes m_pid while this thread may still be
    // running.
    m_reader = std::thread([this, fd = pipeFds[0], pid = m_pid] {
        FILE* stream = fdopen(fd, "r");
        char line[512];
        while (stream && std::fgets(line, sizeof line, stream)) {
            // Taken before the /proc reads, and used for both the line and its mark, so a window
            // bounded by marks selects exactly the matching lines.
            const Clock::time_point now = Clock::now();
            CostMark mark;
            mark.when = now;
            const bool isCost =
                std::sscanf(line, "frame cost: analysis %lf other-ui %lf capture %lf per frame (%d frames)",
                            &mark.analysisUs, &mark.otherUiUs, &mark.captureUs, &mark.frames) == 4;
            if (isCost) {
                // Read before taking the lock, so that queries do not wait on /proc.
                mark.threads = ThreadsOf(pid);
                mark.watchedCpuNs = ProcessesCpuNs(m_watched);
            }
            const std::lock_guard guard(m_lock);
            m_lines.emplace_back(now, line);
            if (isCost) {
                m_marks.push_back(std::move(mark));
            }
        }
        if (stream) {
            std::fclose(stream);
        }
    });
}

LiveProgram::~LiveProgram() {
    // The kill has to come before the join: the reader returns only once the program's end of the
    // pipe is closed. After Stop, m_pid is -1 and only the join is left.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    m_reader.join();
}

int LiveProgram::Stop() {
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    // A death by signal is reported as a shell does: SIGTERM, 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> LiveProgram::LinesBetween(Clock::time_point from, Clock::time_point to) {
    const std::lock_guard guard(m_lock);
    std::vector<std::string> lines;
    for (const auto& [when, line] : m_lines) {
        if (when > from && when <= to) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::optional<std::pair<CostMark, CostMark>> LiveProgram::WaitForCostMarks(Clock::time_point after,
                                                                           size_t count,
                                                                           Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        {
            const std::lock_guard guard(m_lock);
            const auto first = std::find_if(m_marks.begin(), m_marks.end(),
                                            [after](const CostMark& mark) { return mark.when > after; });
            // The mark `count` places after the first must exist too, so a count of 10 needs 11
            // marks.
            if (first != m_marks.end() && static_cast<size_t>(m_marks.end() - first) > count) {
                return std::pair{*first, *(first + static_cast<std::ptrdiff_t>(count))};
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::vector<CostMark> LiveProgram::MarksBetween(Clock::time_point from, Clock::time_point to) {
    const std::lock_guard guard(m_lock);
    std::vector<CostMark> marks;
    for (const CostMark& mark : m_marks) {
        if (mark.when > from && mark.when <= to) {
            marks.push_back(mark);
        }
    }
    return marks;
}

std::optional<CostWindow> MeasureCostWindow(LiveProgram& program, std::chrono::seconds settle, size_t lines) {
    std::this_thread::sleep_for(settle);
    const auto marks =
        program.WaitForCostMarks(Clock::now(), lines, Clock::now() + std::chrono::seconds(2 * lines + 10));
    if (!marks) {
        return std::nullopt;
    }
    const auto& [first, last] = *marks;
    CostWindow window;
    window.from = first.when;
    window.to = last.when;
    window.seconds = std::chrono::duration<double>(window.to - window.from).count();
    window.threadsBefore = first.threads;
    window.threadsAfter = last.threads;
    window.watchedCpuMs = (last.watchedCpuNs - first.watchedCpuNs) / 1e6;
    // The interval leaves out the first mark's own line, whose frames were drawn before the
    // window, and takes in the last one's.
    for (const std::string& line : program.LinesBetween(window.from, window.to)) {
        int received = 0;
        int valuesAt = 0;
        const int scanned =
            std::sscanf(line.c_str(), "blocks received %d, block-to-screen us:%n", &received, &valuesAt);
        // %n does not add to the return value, so valuesAt above 0 is what shows that the text
        // after the number matched as well.
        if (scanned == 1 && valuesAt > 0) {
            window.blocksReceived += received;
            std::istringstream values(line.substr(static_cast<size_t>(valuesAt)));
            long long latencyUs = 0;
            while (values >> latencyUs) {
                window.latenciesMs.push_back(static_cast<double>(latencyUs) / 1000.0);
            }
        }
        std::sscanf(line.c_str(), "processed buffers : %d%%", &window.percent);
    }
    for (const CostMark& mark : program.MarksBetween(window.from, window.to)) {
        window.frames += mark.frames;
        // Weighted by frames, then divided by their total below: 100 us over 20 frames and 200 us
        // over 10 make 4 ms, or 0.133 ms a frame.
        window.analysisMs += mark.analysisUs * mark.frames / 1000.0;
        window.otherUiMs += mark.otherUiUs * mark.frames / 1000.0;
        window.captureMs += mark.captureUs * mark.frames / 1000.0;
    }
    if (window.frames > 0) {
        window.analysisMs /= window.frames;
        window.otherUiMs /= window.frames;
        window.captureMs /= window.frames;
    }
    for (const auto& [tid, use] : window.threadsAfter) {
        // A thread that began inside the window has no earlier entry, so all its CPU counts.
        const auto was = window.threadsBefore.find(tid);
        window.processCpuMs +=
            (use.cpuNs - (was != window.threadsBefore.end() ? was->second.cpuNs : 0.0)) / 1e6;
    }
    return window;
}

// Takes the same differences as processCpuMs, so the ms/frame column adds up to the whole
// process's CPU per frame.
void PrintThreads(const CostWindow& window) {
    std::printf("  %-16s %10s %12s\n", "thread", "ms/frame", "wake-ups/s");
    for (const auto& [tid, use] : window.threadsAfter) {
        const auto was = window.threadsBefore.find(tid);
        const double cpuNs = use.cpuNs - (was != window.threadsBefore.end() ? was->second.cpuNs : 0.0);
        const long long switches =
            use.switches - (was != window.threadsBefore.end() ? was->second.switches : 0);
        std::printf("  %-16s %10.3f %12.1f\n", use.name.c_str(),
                    window.frames > 0 ? cpuNs / 1e6 / window.frames : 0.0,
                    static_cast<double>(switches) / window.seconds);
    }
}
