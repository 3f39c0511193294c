// Test support: polls a condition until it holds or a time limit passes.
#pragma once

#include <chrono>
#include <thread>

// Polls `condition` every millisecond; true as soon as it holds, false once `timeout` has passed
// without it. Any thread.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
