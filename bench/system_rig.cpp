// What a drawn frame costs the whole system: the recording client's process and the sound server's
// processes, the servers' idle baseline taken off. One run of one configuration; bench/system-cpu
// runs it for each configuration in turn, in several rounds, and sums the runs up.
//
//   system_rig quorin PROGRAM CONFIG SECONDS SERVER_PID...
//       quorin (built with QUORIN_LATENCY_TRACE), under the private sound server of
//       scripts/with-sound-server, whose pipe source the rig feeds a 1 kHz tone in real time
//   system_rig jaaa JACK_SERVER CONFIG SECONDS SERVER_PID...
//       jaaa, the peer, on the JACK server JACK_SERVER, whose input bench/system-cpu's
//       jack_simple_client feeds a sine
//
// First the servers' CPU while nothing records (5 s, the tone already fed): their idle rate. Then
// the client runs: quorin from one of its frame cost lines to the one SECONDS later, per drawn
// frame; jaaa, which draws on its own clock, for SECONDS, per 50 ms of sound (quorin's block). The
// last line is one `result` line of key=value pairs, for bench/system-cpu:
//
//   client_ms   the client's process, per frame
//   server_ms   the servers' processes less their idle rate, per frame
//   system_ms   the two together
//   besides_ms  quorin's process less its own analysis (quorin only)
//   capture_ms  quorin's capture threads, per block received (the program's own measure)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/live_program.h"
#include "tests/support/tone_feeder.h"

extern char** environ;

namespace {

constexpr auto BASELINE = std::chrono::seconds(5);
constexpr double BLOCK_SECONDS = 0.05;

// The servers' CPU a second while nothing records, over BASELINE.
double IdleMsPerSecond(const std::vector<pid_t>& servers) {
    const double before = ProcessesCpuNs(servers);
    const Clock::time_point from = Clock::now();
    std::this_thread::sleep_for(BASELINE);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    return (ProcessesCpuNs(servers) - before) / 1e6 / seconds;
}

struct Result {
    double frames = 0.0;
    double seconds = 0.0;
    double clientMs = 0.0;   // the client's CPU in the window
    double serversMs = 0.0;  // the servers' CPU in the window
    double idleMsPerSecond = 0.0;
    std::optional<double> analysisMs;    // quorin's analysis, per frame
    std::optional<double> captureMs;     // quorin's capture threads, per block
    std::optional<double> drawnPercent;  // quorin's frames per block received
};

void PrintResult(const std::string& config, const Result& r) {
    const double clientMs = r.clientMs / r.frames;
    const double serverMs = (r.serversMs - r.idleMsPerSecond * r.seconds) / r.frames;
    std::printf(
        "  %.0f frames in %.1f s; per frame: client %.3f ms, servers %.3f ms (%.3f ms less their idle "
        "%.2f ms a second), whole system %.3f ms",
        r.frames, r.seconds, clientMs, serverMs, r.serversMs / r.frames, r.idleMsPerSecond,
        clientMs + serverMs);
    if (r.analysisMs) {
        std::printf("; besides the analysis %.3f ms; capture %.4f ms a block; %.1f %% of blocks drawn",
                    clientMs - *r.analysisMs, *r.captureMs, *r.drawnPercent);
    }
    std::printf("\nresult config=%s client_ms=%.4f server_ms=%.4f system_ms=%.4f", config.c_str(), clientMs,
                serverMs, clientMs + serverMs);
    if (r.analysisMs) {
        std::printf(" besides_ms=%.4f capture_ms=%.4f drawn_percent=%.1f", clientMs - *r.analysisMs,
                    *r.captureMs, *r.drawnPercent);
    }
    std::printf("\n");
}

int RunQuorin(const std::string& programPath, const std::string& config, double seconds,
              const std::vector<pid_t>& servers) {
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    if (fifo == nullptr) {
        std::fprintf(stderr, "system_rig: run quorin under scripts/with-sound-server\n");
        return 2;
    }
    ToneFeeder feeder(fifo, MakeTone(1000.0, 13107, static_cast<int32_t>(FEEDER_RATE_HZ * (seconds + 30.0))),
                      std::chrono::milliseconds(static_cast<int>((seconds + 60.0) * 1000)));
    Result result;
    result.idleMsPerSecond = IdleMsPerSecond(servers);
    LiveProgram program(programPath, servers);
    if (program.Pid() <= 0) {
        std::fprintf(stderr, "system_rig: cannot start %s\n", programPath.c_str());
        return 1;
    }
    const std::optional<CostWindow> window = MeasureCostWindow(
        program, std::chrono::seconds(3), std::max<size_t>(1, static_cast<size_t>(std::lround(seconds))));
    if (!window || window->frames <= 0 || window->blocksReceived <= 0) {
        std::fprintf(stderr, "system_rig: no frame cost lines (is it a QUORIN_LATENCY_TRACE build?)\n");
        return 1;
    }
    PrintThreads(*window);
    program.Stop();
    result.frames = window->frames;
    result.seconds = window->seconds;
    result.clientMs = window->processCpuMs;
    result.serversMs = window->watchedCpuMs;
    result.analysisMs = window->analysisMs;
    result.captureMs = window->captureMs * window->frames / window->blocksReceived;
    result.drawnPercent = 100.0 * window->frames / window->blocksReceived;
    PrintResult(config, result);
    return 0;
}

// Runs `words` as a child process; its process id, or -1.
pid_t Spawn(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int RunJaaa(const std::string& jackServer, const std::string& config, double seconds,
            const std::vector<pid_t>& servers) {
    Result result;
    result.idleMsPerSecond = IdleMsPerSecond(servers);
    const pid_t jaaa = Spawn({"jaaa", "-J", "-s", jackServer});
    if (jaaa <= 0) {
        std::fprintf(stderr, "system_rig: cannot start jaaa\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int connected =
        std::system(("jack_connect -s " + jackServer + " jack_simple_client:output1 jaaa:in_1").c_str());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double clientBefore = ProcessesCpuNs({jaaa});
    const double serversBefore = ProcessesCpuNs(servers);
    const Clock::time_point from = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    result.seconds = std::chrono::duration<double>(Clock::now() - from).count();
    result.clientMs = (ProcessesCpuNs({jaaa}) - clientBefore) / 1e6;
    result.serversMs = (ProcessesCpuNs(servers) - serversBefore) / 1e6;
    result.frames = result.seconds / BLOCK_SECONDS;
    kill(jaaa, SIGTERM);
    waitpid(jaaa, nullptr, 0);
    if (connected != 0) {
        std::fprintf(stderr, "system_rig: jaaa's input could not be connected to the sine\n");
        return 1;
    }
    PrintResult(config, result);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc < 6 || (mode != "quorin" && mode != "jaaa")) {
        std::fprintf(stderr,
                     "usage: %s quorin PROGRAM CONFIG SECONDS SERVER_PID...\n"
                     "       %s jaaa JACK_SERVER CONFIG SECONDS SERVER_PID...\n",
                     argv[0], argv[0]);
        return 2;
    }
    const std::string config = argv[3];
    const double seconds = std::atof(argv[4]);
    std::vector<pid_t> servers;
    for (int i = 5; i < argc; ++i) {
        servers.push_back(static_cast<pid_t>(std::atol(argv[i])));
    }
    std::printf("%s:\n", config.c_str());
    std::fflush(stdout);
    return mode == "quorin" ? RunQuorin(argv[2], config, seconds, servers)
                            : RunJaaa(argv[2], config, seconds, servers);
}
