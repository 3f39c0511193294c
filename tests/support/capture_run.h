// Test support: starting and stopping the real capture engine as the main dialog does, and
// checking that captured blocks are unbroken stretches of the signal fed in.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "tests/support/wait_until.h"

inline bool CaptureThreadEnded() {
    return g_captureThread == pthread_t{};
}

inline double MillisecondsSince(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

// Starts from an empty hand-over: no block waiting, none counted; raises g_captureRunning and
// starts the capture thread.
inline void StartCapture() {
    ClearLatestBlock();
    g_buffersReceived = 0;
    g_captureRunning = true;
    StartCaptureThread();
}

// Clears g_captureRunning as the dialog does and returns the milliseconds until the capture
// thread has cleared its handle (a negative value when it did not within `timeout`).
inline double StopCaptureMs(std::chrono::milliseconds timeout) {
    const auto begin = std::chrono::steady_clock::now();
    g_captureRunning = false;
    return WaitUntil(CaptureThreadEnded, timeout) ? MillisecondsSince(begin) : -1.0;
}

// Starts capture where no device opens and checks that the capture thread goes on trying: it is
// still there after `tryingFor`, with no block counted; then that it ends within `limitMs` of the
// stop.
inline void ExpectCaptureKeepsTryingAndStopsPromptly(std::chrono::milliseconds tryingFor, double limitMs,
                                                     std::chrono::milliseconds timeout) {
    StartCapture();
    std::this_thread::sleep_for(tryingFor);
    EXPECT_FALSE(CaptureThreadEnded()) << "the capture thread gave up";
    EXPECT_EQ(g_buffersReceived, 0);
    const double stopMs = StopCaptureMs(timeout);
    std::cout << "the capture thread ended " << stopMs << " ms after the stop\n";
    EXPECT_GE(stopMs, 0.0) << "the capture thread did not end";
    EXPECT_LT(stopMs, limitMs);
}

// Once 10 blocks have arrived (the first ones may come in a burst), the blocks delivered a
// second over the next `span`, also printed; nothing when 10 did not arrive within `timeout`.
inline std::optional<double> SteadyBlocksPerSecond(std::chrono::milliseconds span,
                                                   std::chrono::milliseconds timeout) {
    if (!WaitUntil([] { return g_buffersReceived >= 10; }, timeout)) {
        return std::nullopt;
    }
    const int32_t firstCount = g_buffersReceived;
    const auto first = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double blocksPerSecond = (g_buffersReceived - firstCount) / (MillisecondsSince(first) / 1000.0);
    std::cout << "blocks per second: " << blocksPerSecond << "\n";
    return blocksPerSecond;
}

// True when `block` stands unbroken somewhere in `signal`, starting at one of its first
// `startsToTry` samples.
inline bool IsStretchOf(std::span<const int16_t> block, const std::vector<int16_t>& signal,
                        size_t startsToTry = SIZE_MAX) {
    for (size_t start = 0; start < startsToTry && start + block.size() <= signal.size(); ++start) {
        if (std::equal(block.begin(), block.end(), signal.begin() + static_cast<std::ptrdiff_t>(start))) {
            return true;
        }
    }
    return false;
}
