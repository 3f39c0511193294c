// Test support: a wave input callback that keeps every buffer it is handed, for tests of a wave
// input device on its own (no capture engine giving buffers back).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/wave_input.h"
#include "tests/support/wait_until.h"

// What KeepEveryBuffer saw: the buffers returned, in order (the first eight), and the closes.
struct WaveInputLog {
    std::atomic<int32_t> returned{0};
    std::array<WaveInBuffer*, 8> order{};
    std::atomic<int32_t> closed{0};
};
inline WaveInputLog g_waveInputLog;

// The callback: logs every returned buffer and every close, and gives nothing back.
inline void KeepEveryBuffer(WaveInDevice* /*device*/, WaveInMessage message, WaveInBuffer* buffer) {
    if (message == WaveInMessage::CLOSED) {
        ++g_waveInputLog.closed;
    } else if (message == WaveInMessage::DATA) {
        const int32_t index = g_waveInputLog.returned++;
        if (index < static_cast<int32_t>(g_waveInputLog.order.size())) {
            g_waveInputLog.order[static_cast<size_t>(index)] = buffer;
        }
    }
}

// With `buffers` queued on `device` (opened with KeepEveryBuffer) in index order: a queued buffer
// cannot be queued again; once started, each comes back full, once, in queue order; the sound
// that follows, with no buffer queued, is dropped; closing the device reports the close once.
inline void ExpectQueuedBuffersBackFullInOrder(WaveInHandle& device, std::array<WaveInBuffer, 3>& buffers,
                                               std::chrono::milliseconds timeout) {
    EXPECT_EQ(WaveInAddBuffer(device.get(), buffers[0]), WaveInResult::ALREADY_QUEUED);
    ASSERT_EQ(WaveInStart(device.get()), WaveInResult::OK);

    ASSERT_TRUE(WaitUntil([] { return g_waveInputLog.returned >= 3; }, timeout));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six more blocks' worth of sound
    device.reset();
    EXPECT_EQ(g_waveInputLog.returned, 3);
    EXPECT_EQ(g_waveInputLog.closed, 1);
    for (size_t i = 0; i < buffers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_waveInputLog.order[i], &buffers[i]);
        EXPECT_EQ(buffers[i].bytesRecorded, 4410u);
        EXPECT_EQ(buffers[i].flags & (WAVE_BUFFER_DONE | WAVE_BUFFER_QUEUED), WAVE_BUFFER_DONE);
    }
}
