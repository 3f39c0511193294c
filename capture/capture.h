// Audio capture: the latest 50 ms block of the first input, handed from the audio thread to the
// display through one shared SampleBlock, and the counters and flags the threads share.
//
// Three threads meet here. The UI thread raises g_captureRunning and calls StartCaptureThread; the
// capture thread opens the device, queues three buffers, starts recording and then only waits; the
// audio thread (the wave input's) calls OnCaptureBlock for every filled buffer. To stop, the UI
// calls StopCaptureThread, which clears g_captureRunning, wakes the thread from its wait and waits
// for it to clear g_captureThread, for a bounded time: the thread may be held inside a sound
// library.
//
// With no input to open, or when the device is lost, the capture thread tries again once a
// second for as long as capture is to go on, and tells the diagnostic output once of each news:
// "no sound input: WHY; trying again every second" when none opens ("no sound input yet: WHY; ..."
// when one opened but had nothing to record, as a server without a source), "sound input lost
// (WHY); trying again every second" when one that recorded is lost, and then "sound input found"
// or "sound input is back" with the first block that follows.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>

#include "platform/wave_input.h"

// ---------------------------------------------------------------------------------------------
// Data types

constexpr int32_t CAPTURE_RATE_HZ = 44100;
constexpr int32_t CAPTURE_BUFFER_SAMPLES = CAPTURE_RATE_HZ / 20;  // 50 ms of mono 16-bit samples
constexpr int32_t CAPTURE_BUFFER_BYTES = CAPTURE_BUFFER_SAMPLES * 2;
constexpr int32_t CAPTURE_BUFFER_COUNT = 3;  // buffers circulating between device and callback

// The latest captured block. The audio thread fills it; the UI thread copies it out and clears
// the count. Both sides hold `lock` only for that copy or that clear. The samples are a fixed
// array, so storing a block never allocates.
struct SampleBlock {
    std::mutex lock;
    std::array<int16_t, CAPTURE_BUFFER_SAMPLES> samples{};
    int32_t count = 0;  // samples in the latest block; 0 = nothing new waiting
    std::chrono::steady_clock::time_point storedAt;  // when the latest block was stored
};

extern SampleBlock g_sampleBlock;
extern std::atomic<int32_t> g_buffersReceived;  // blocks stored since start (audio thread writes)

// Set while capture is to go on. The UI thread raises it before StartCaptureThread and clears it
// to stop; the capture thread and the callback only read it.
extern std::atomic<bool> g_captureRunning;

// The capture thread's handle, from StartCaptureThread until the thread clears it as its last
// act; 0 when there is no capture thread. The UI polls it with `if (g_captureThread)`.
static_assert(std::is_integral_v<pthread_t>, "g_captureThread uses 0 for no thread");
extern std::atomic<pthread_t> g_captureThread;

// ---------------------------------------------------------------------------------------------
// Hand-over (UI thread)

// Sample count of the block waiting to be drawn; 0 when none is waiting.
int32_t LatestBlockCount();

// Copies the waiting block into `out` and returns its sample count (0 when none is waiting); puts
// the time it was stored in `storedAt` when given.
int32_t TakeLatestBlock(std::span<int16_t, CAPTURE_BUFFER_SAMPLES> out,
                        std::chrono::steady_clock::time_point* storedAt = nullptr);

// Marks the waiting block as drawn: a block stored since it was taken is dropped too.
void ClearLatestBlock();

// ---------------------------------------------------------------------------------------------
// Capture thread and device callback

// UI thread: creates the capture thread and stores its handle in g_captureThread. The thread
// cannot clear the handle before it is stored, even when it ends at once; if no thread can be
// created the handle stays 0.
void StartCaptureThread();

// UI thread: clears g_captureRunning, wakes the capture thread from its wait, and waits until the
// thread has cleared g_captureThread, at most `limit`; true when it has (or there was none).
bool StopCaptureThread(std::chrono::milliseconds limit);

// Capture thread: opens the device, queues the buffers and starts recording; then waits, 100 ms
// at a time (or until StopCaptureThread wakes it), while g_captureRunning is set. A device that does not open or start, or that is
// lost, is closed, and the thread tries again once a second (see above). To stop it closes the
// device (no callback runs afterwards), releases the buffers and clears g_captureThread.
void CaptureThreadMain();

// Capture thread: opens the first input at 44 100 Hz, 16-bit mono (an ALSA device delivering 10 ms
// at a time) into the capture device; returns why none opened, empty when one did.
std::string OpenCaptureDevice();

// Capture thread: allocates the three 4 410-byte buffers zero-filled on the first call, prepares
// them anew for the open device and queues them in index order. A buffer that cannot be allocated
// is left out.
void QueueCaptureBuffers();

// Audio thread: stores a filled buffer (DATA with WAVE_BUFFER_DONE), wakes the UI thread so that
// the block is drawn at once, and, while g_captureRunning is set, gives the buffer back to the
// device. Anything else is ignored. Never blocks for long, never allocates.
void OnCaptureBlock(WaveInDevice* device, WaveInMessage message, WaveInBuffer* buffer);

// Audio thread: counts the block in g_buffersReceived and copies its whole samples (bytes / 2, at
// most one buffer's worth) into g_sampleBlock with the count, under the hand-over lock.
void StoreLatestBlock(const WaveInBuffer& buffer);

// Any thread, latency-trace builds (bench/live-cpu): the CPU time in nanoseconds that the capture
// thread and the audio thread had used by their latest wake-up (the audio thread's: every 20th
// block). 0 in other builds, which do not measure it.
int64_t CaptureThreadsCpuTimeNs();
