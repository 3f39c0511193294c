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

// Starts capture where no device opens and checks that the capture thread ends by itself within
// `limitMs`, with g_captureRunning still raised and no block counted; then lowers the flag.
inline void ExpectCaptureThreadEndsByItself(double limitMs, std::chrono::milliseconds timeout) {
    const auto begin = std::chrono::steady_clock::now();
    StartCapture();
    ASSERT_TRUE(WaitUntil(CaptureThreadEnded, timeout));
    const double endedMs = MillisecondsSince(begin);
    std::cout << "the capture thread ended by itself after " << endedMs << " ms\n";
    EXPECT_LT(endedMs, limitMs);
    EXPECT_TRUE(g_captureRunning);
    EXPECT_EQ(g_buffersReceived, 0);
    g_captureRunning = false;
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
