/*
 * Takes single readings from /proc text files and keeps nothing between calls, so a caller
 * measures an interval by subtracting two results; a counter file that cannot be opened reads as
 * 0, not as an error.
 */
#include "tests/support/proc_stats.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

double StatCpuSeconds(const std::filesystem::path& statPath) {
    std::ifstream stat(statPath);
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last parenthesis ends the name, which may hold some itself: in "7 (a) b) S 1" the fields
    // start at S.
    if (text.rfind(')') == std::string::npos) {
        return 0.0;
    }
    // Fields after the command name, which is in parentheses and may hold blanks: state is
    // field 3, utime field 14, stime field 15, in clock ticks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stoull(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double RunSeconds(const std::filesystem::path& folder) {
    std::ifstream schedstat(folder / "schedstat");
    unsigned long long runNs = 0;
    schedstat >> runNs;
    return static_cast<double>(runNs) / 1e9;
}

int64_t WakeUps(const std::filesystem::path& folder) {
    std::ifstream status(folder / "status");
    for (std::string line; std::getline(status, line);) {
        // Matching from the line's start keeps out nonvoluntary_ctxt_switches, which contains the
        // same text.
        if (line.starts_with("voluntary_ctxt_switches:")) {
            return std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return 0;
}

std::filesystem::path OwnThreadFolder(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        // The kernel cuts thread names to 15 characters, so a longer `name` never matches.
        if (std::getline(comm, threadName) && threadName == name) {
            return task.path();
        }
    }
    return {};
}
