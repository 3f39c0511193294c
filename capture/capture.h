// Audio capture: the latest 50 ms block of the first input, handed from the audio thread to the
// display through one shared SampleBlock, and the counters and flags the threads share.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

// ---------------------------------------------------------------------------------------------
// Data types

constexpr int32_t CAPTURE_RATE_HZ = 44100;
constexpr int32_t CAPTURE_BUFFER_SAMPLES = CAPTURE_RATE_HZ / 20;  // 50 ms of mono 16-bit samples
constexpr int32_t CAPTURE_BUFFER_BYTES = CAPTURE_BUFFER_SAMPLES * 2;

// The latest captured block. The audio thread fills it; the UI thread copies it out and clears
// the count. Both sides hold `lock` only for that copy or that clear.
struct SampleBlock {
    std::mutex lock;
    std::array<int16_t, CAPTURE_BUFFER_SAMPLES> samples{};
    int32_t count = 0;  // samples in the latest block; 0 = nothing new waiting
};

extern SampleBlock g_sampleBlock;
extern std::atomic<int32_t> g_buffersReceived;  // blocks stored since start (audio thread writes)

// ---------------------------------------------------------------------------------------------
// Hand-over (UI thread)

// Sample count of the block waiting to be drawn; 0 when none is waiting.
int32_t LatestBlockCount();

// Copies the waiting block into `out` and returns its sample count (0 when none is waiting).
int32_t TakeLatestBlock(std::span<int16_t, CAPTURE_BUFFER_SAMPLES> out);

// Marks the waiting block as drawn: a block stored since it was taken is dropped too.
void ClearLatestBlock();
