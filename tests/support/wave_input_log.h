// Test support: a wave input callback that keeps every buffer it is handed, for tests of a wave
// input device on its own (no capture engine giving buffers back).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/wave_input.h"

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
