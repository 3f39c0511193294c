// Test support: the end of a child process, timed to the millisecond.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

// Reaps child `pid` once it has ended within `limit` and returns its exit status (128 + the
// signal's number when a signal ended it); nothing while it runs. Polls every millisecond, so
// the moment of the end is known to that precision. A pid that is no child (0 or less) gives
// nothing at once: waitpid would take it for any child.
inline std::optional<int> WaitForChildExit(pid_t pid, std::chrono::milliseconds limit) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
