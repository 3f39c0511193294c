// The capture thread and the device callback.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "platform/application.h"
#include "platform/debug_output.h"

std::atomic<bool> g_captureRunning{false};
std::atomic<pthread_t> g_captureThread{};

namespace {

// Benchmark builds only: the capture side's CPU time, for the frame cost line. The audio thread
// reads its clock (a system call) every 20th block only: the line is written every 20 frames.
constexpr bool TRACE_COST = QUORIN_LATENCY_TRACE;
constexpr int32_t TRACE_BLOCKS_PER_LOOK = 20;
std::atomic<int64_t> g_captureThreadCpuNs{0};  // at its latest wake-up
std::atomic<int64_t> g_audioThreadCpuNs{0};    // at its latest 20th block
int32_t g_blocksSinceLook = 0;                 // audio thread

// Capture thread only: the open device and the three circulating buffers with their storage.
WaveInHandle g_captureDevice;
std::array<WaveInBuffer, CAPTURE_BUFFER_COUNT> g_captureBuffers{};
std::array<std::unique_ptr<std::byte[]>, CAPTURE_BUFFER_COUNT> g_captureBufferData;

// Held by StartCaptureThread from the thread's creation until its handle is stored, and taken by
// the thread before it clears the handle: a thread that ends at once cannot clear the handle
// before it is stored, or the UI's wait for the clear would never end.
std::mutex g_captureThreadStore;

// The capture thread's waits end early when StopCaptureThread signals `changed`, and so does the
// UI's wait for the thread's end when the thread signals it. (Not an atomic wait: libstdc++'s
// atomic wait without futexes, as on Windows, could miss a notification and wait for ever.)
// Never destroyed: the thread tells of its end through it, and a test or the UI that sees the
// handle cleared may end the process while the thread is still leaving the notification.
struct CaptureSignal {
    std::mutex lock;
    std::condition_variable changed;
};
CaptureSignal& g_captureSignal = *new CaptureSignal;

void* CaptureThreadStart(void* /*unused*/) {
    CaptureThreadMain();
    return nullptr;
}

// What the capture thread said last about the input, so that each news is told once: that no
// input opens (or the one that opened has nothing to record), that the input was lost, and then
// that capture started after either.
enum class InputNews { NONE, MISSING, LOST };

// The capture thread's wait: 100 ms, then a look at whether capture is to go on.
constexpr auto WAIT_STEP = std::chrono::milliseconds(100);
// Waits between two tries to open an input: once a second.
constexpr int32_t RETRY_WAITS = 10;

void Wait() {
    {
        std::unique_lock lock(g_captureSignal.lock);
        g_captureSignal.changed.wait_for(lock, WAIT_STEP, [] { return !g_captureRunning; });
    }
    if constexpr (TRACE_COST) {
        g_captureThreadCpuNs.store(ThreadCpuTimeNs(), std::memory_order_relaxed);
    }
}

// Capture thread, with the device recording: waits while g_captureRunning is set and the device
// is not lost. Sets `recorded` once more blocks than `blocksBefore` (the count before the device
// started) have come, and then says that capture started if the news told last was of a missing
// or lost input. Returns why the device is lost; empty when capture was stopped.
std::string RecordWhileRunning(int32_t blocksBefore, InputNews& told, bool& recorded) {
    while (g_captureRunning) {
        Wait();
        if (!recorded && g_buffersReceived != blocksBefore) {
            recorded = true;
            if (told != InputNews::NONE) {
                OutputProgramLine(told == InputNews::LOST ? "sound input is back" : "sound input found");
                told = InputNews::NONE;
            }
        }
        std::string lost = WaveInLossReason(g_captureDevice.get());
        if (!lost.empty()) {
            return lost;
        }
    }
    return {};
}

}  // namespace

void StartCaptureThread() {
    const std::lock_guard store(g_captureThreadStore);
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, CaptureThreadStart, nullptr) != 0) {
        return;
    }
    g_captureThread = thread;
}

void CaptureThreadMain() {
    InputNews told = InputNews::NONE;
    while (g_captureRunning) {
        std::string failure = OpenCaptureDevice();
        bool started = false;
        bool recorded = false;
        if (failure.empty()) {
            QueueCaptureBuffers();
            // Counted before the start: a block may come before this thread looks.
            const int32_t blocksBefore = g_buffersReceived;
            started = WaveInStart(g_captureDevice.get()) == WaveInResult::OK;
            failure = started ? RecordWhileRunning(blocksBefore, told, recorded) : "the input did not start";
        }
        // With g_captureRunning clear the callback gives no buffer back. Closing waits for a
        // running callback and lets none start, so afterwards nothing refers to the buffers any
        // more; they are queued anew on the next device.
        g_captureDevice.reset();
        if (!g_captureRunning) {
            break;
        }
        if (recorded) {
            OutputProgramLine("sound input lost (" + failure + "); trying again every second");
            told = InputNews::LOST;
        } else if (told == InputNews::NONE) {
            OutputProgramLine(std::string(started ? "no sound input yet: " : "no sound input: ") + failure +
                              "; trying again every second");
            told = InputNews::MISSING;
        }
        for (int32_t step = 0; step < RETRY_WAITS && g_captureRunning; ++step) {
            Wait();
        }
    }

    g_captureBuffers = {};
    g_captureBufferData = {};

    // Waits for the UI to have stored the handle. (A lock, not an atomic wait: libstdc++'s atomic
    // wait without futexes, as on Windows, could miss the UI's notification and wait for ever.)
    const std::lock_guard store(g_captureThreadStore);
    pthread_detach(pthread_self());
    {
        const std::lock_guard lock(g_captureSignal.lock);
        g_captureThread = pthread_t{};
    }
    g_captureSignal.changed.notify_all();
}

bool StopCaptureThread(std::chrono::milliseconds limit) {
    {
        // Under the lock: the thread is either before its wait, and sees the flag, or in it.
        const std::lock_guard lock(g_captureSignal.lock);
        g_captureRunning = false;
    }
    g_captureSignal.changed.notify_all();
    std::unique_lock lock(g_captureSignal.lock);
    return g_captureSignal.changed.wait_for(lock, limit, [] { return g_captureThread == pthread_t{}; });
}

std::string OpenCaptureDevice() {
    // An ALSA device hands over 10 ms at a time and the wave input assembles our 50 ms buffers from
    // those pieces: closing waits about two device periods, so a short period keeps the stop quick.
    // (The sound server hands over whole buffers and closes at once whatever the period.)
    const WaveInFormat format{
        .sampleRateHz = CAPTURE_RATE_HZ, .channels = 1, .callbackSamples = CAPTURE_BUFFER_SAMPLES / 5};
    std::string failure;
    g_captureDevice = WaveInOpen(format, OnCaptureBlock, failure);
    return g_captureDevice != nullptr ? std::string() : failure;
}

void QueueCaptureBuffers() {
    for (int32_t i = 0; i < CAPTURE_BUFFER_COUNT; ++i) {
        WaveInBuffer& buffer = g_captureBuffers[static_cast<size_t>(i)];
        std::unique_ptr<std::byte[]>& data = g_captureBufferData[static_cast<size_t>(i)];
        buffer = {};
        if (data == nullptr) {
            try {
                data = std::make_unique<std::byte[]>(CAPTURE_BUFFER_BYTES);
            } catch (const std::bad_alloc&) {
                continue;
            }
        }
        buffer.data = data.get();
        buffer.lengthBytes = CAPTURE_BUFFER_BYTES;
        WaveInPrepareBuffer(g_captureDevice.get(), buffer);
        WaveInAddBuffer(g_captureDevice.get(), buffer);
    }
}

void OnCaptureBlock(WaveInDevice* device, WaveInMessage message, WaveInBuffer* buffer) {
    if (message != WaveInMessage::DATA || buffer == nullptr || (buffer->flags & WAVE_BUFFER_DONE) == 0) {
        return;
    }
    if constexpr (TRACE_COST) {
        if (++g_blocksSinceLook == TRACE_BLOCKS_PER_LOOK) {
            g_blocksSinceLook = 0;
            g_audioThreadCpuNs.store(ThreadCpuTimeNs(), std::memory_order_relaxed);
        }
    }
    StoreLatestBlock(*buffer);
    WakeUiThread();
    if (g_captureRunning) {
        WaveInAddBuffer(device, *buffer);
    }
}

void StoreLatestBlock(const WaveInBuffer& buffer) {
    // A device that reports more bytes than the buffer holds must not make us read past the
    // buffer nor write past the block; an odd final byte is half a sample and is dropped.
    const uint32_t bytes =
        std::min({buffer.bytesRecorded, buffer.lengthBytes, uint32_t{CAPTURE_BUFFER_BYTES}});
    const int32_t count = static_cast<int32_t>(bytes / sizeof(int16_t));
    ++g_buffersReceived;
    const auto storedAt = std::chrono::steady_clock::now();
    // Samples and count change together under the lock: the display never sees the new count
    // with the old samples, nor samples half overwritten.
    std::lock_guard guard(g_sampleBlock.lock);
    g_sampleBlock.storedAt = storedAt;
    std::copy_n(buffer.data, static_cast<size_t>(count) * sizeof(int16_t),
                reinterpret_cast<std::byte*>(g_sampleBlock.samples.data()));
    g_sampleBlock.count = count;
}

int64_t CaptureThreadsCpuTimeNs() {
    return g_captureThreadCpuNs.load(std::memory_order_relaxed) +
           g_audioThreadCpuNs.load(std::memory_order_relaxed);
}
