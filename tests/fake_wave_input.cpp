/*
 * Stands in for an audio input device: buffers queued by the program are filled with a sample
 * value the test picks and returned through the program's callback from a separate thread. Test
 * controls and device functions share one global state under one lock, so a single device can be
 * open at a time. Posting puts a delivery in a pending list; the thread, created at the first
 * start, pairs it with the oldest queued buffer. A condition variable announces changes to that
 * state. Closing stops the thread before the device is destroyed.
 */
#include "tests/fake_wave_input.h"

#include "platform/wave_input_queue.h"
#include "tests/support/allocation_count.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {
// What the callback allocated, over every delivery since the last reset.
std::atomic<int64_t> g_callbackAllocations{0};
}  // namespace

// ---------------------------------------------------------------------------------------------
// The fake device

struct WaveInDevice {
    WaveInCallback callback = nullptr;

    // Guarded by queueLock (held briefly, never across the callback).
    std::mutex queueLock;
    WaveInQueue queue;

    // Not joinable until the first successful WaveInStart, which is how a device closed without
    // being started skips the join.
    std::thread deliverer;
    const char* lossReason = nullptr;  // guarded by g_fake.lock
};

namespace {

// What the test set up and what the fake has done, guarded by `lock`.
struct FakeState {
    std::mutex lock;
    std::condition_variable changed;
    FakeWaveInOptions options;
    WaveInDevice* device = nullptr;
    bool started = false;
    bool stopping = false;
    // True from taking a delivery off `pending` until its callback has returned, so an empty
    // `pending` alone does not mean the work is finished.
    bool delivering = false;
    std::deque<FakeDelivery> pending;
    // Counts deliveries that found no queued buffer, those taken after the device was lost and
    // those still pending at close. Atomic because Deliver adds to it without holding `lock`.
    std::atomic<int64_t> dropped{0};
    std::atomic<int32_t> opens{0};
};

FakeState g_fake;

// Fake's thread: takes the oldest queued buffer and returns it as `delivery` says.
void Deliver(WaveInDevice& device, const FakeDelivery& delivery) {
    WaveInBuffer* buffer = nullptr;
    {
        std::lock_guard guard(device.queueLock);
        buffer = device.queue.TakeOldest();
    }
    if (buffer == nullptr) {
        ++g_fake.dropped;
        return;
    }
    // Whole samples only, and never past the buffer's end: 5 recorded bytes write 2 samples, while
    // 10000 bytes on a 4410-byte buffer write 2205 and are still reported as 10000 below.
    const uint32_t writtenSamples = std::min(delivery.bytesRecorded, buffer->lengthBytes) / sizeof(int16_t);
    for (uint32_t i = 0; i < writtenSamples; ++i) {
        std::copy_n(reinterpret_cast<const std::byte*>(&delivery.sampleValue), sizeof(int16_t),
                    buffer->data + i * sizeof(int16_t));
    }
    buffer->bytesRecorded = delivery.bytesRecorded;
    // Of the buffer's earlier flags only the prepared bit survives; the rest come from the
    // delivery.
    buffer->flags = (buffer->flags & WAVE_BUFFER_PREPARED) | delivery.flags;
    // Constructed after the samples are written, so the count starts right at the callback.
    const AllocationCount allocations;
    device.callback(&device, delivery.message, buffer);
    g_callbackAllocations += allocations.Count();
}

void RunDeliverer(WaveInDevice& device) {
    std::unique_lock lock(g_fake.lock);
    while (true) {
        g_fake.changed.wait(lock, [] { return g_fake.stopping || !g_fake.pending.empty(); });
        // Stopping wins over pending deliveries; WaveInCloser counts what is left as dropped.
        if (g_fake.stopping) {
            return;
        }
        const FakeDelivery delivery = g_fake.pending.front();
        g_fake.pending.pop_front();
        if (device.lossReason != nullptr) {
            ++g_fake.dropped;  // a lost device delivers nothing
            g_fake.changed.notify_all();
            continue;
        }
        // Set before the lock is released, or FakeWaveInWaitDelivered could see an empty list
        // while the callback is still running.
        g_fake.delivering = true;
        // The callback runs without the lock, so it may call functions that take it, such as
        // WaveInLossReason.
        lock.unlock();
        Deliver(device, delivery);
        lock.lock();
        g_fake.delivering = false;
        g_fake.changed.notify_all();
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wave input functions

void WaveInCloser::operator()(WaveInDevice* device) const {
    const std::unique_ptr<WaveInDevice> owned(device);
    {
        std::lock_guard guard(g_fake.lock);
        g_fake.stopping = true;
        g_fake.changed.notify_all();
    }
    // Joining first makes CLOSED the last callback the device makes. The handle must therefore not
    // be closed from within a delivery's callback, as a thread cannot join itself.
    if (owned->deliverer.joinable()) {
        owned->deliverer.join();
    }
    owned->callback(device, WaveInMessage::CLOSED, nullptr);
    // Declared after `owned`, so the lock is released before the device is deleted, by which time
    // g_fake.device no longer points to it.
    std::lock_guard guard(g_fake.lock);
    g_fake.device = nullptr;
    // What was posted for this device and not delivered goes with it.
    g_fake.dropped += static_cast<int64_t>(g_fake.pending.size());
    g_fake.pending.clear();
    g_fake.changed.notify_all();
}

WaveInHandle WaveInOpen(const WaveInFormat& /*format*/, WaveInCallback callback, std::string& failure) {
    std::unique_lock lock(g_fake.lock);
    ++g_fake.opens;
    // Failed attempts are already counted here. An open device decides the failure text even when
    // openFails is set.
    if (g_fake.options.openFails || g_fake.device != nullptr) {
        failure = g_fake.device != nullptr ? "a fake device is open already" : FAKE_NO_DEVICE;
        return nullptr;
    }
    WaveInHandle device(std::make_unique<WaveInDevice>().release());
    device->callback = callback;
    g_fake.device = device.get();
    // Left true by the previous close; without this the new device's thread would return at once.
    g_fake.stopping = false;
    lock.unlock();
    callback(device.get(), WaveInMessage::OPENED, nullptr);
    return device;
}

std::string WaveInLossReason(WaveInDevice* device) {
    std::lock_guard guard(g_fake.lock);
    return device == nullptr || device->lossReason == nullptr ? std::string() : device->lossReason;
}

WaveInResult WaveInAddBuffer(WaveInDevice* device, WaveInBuffer& buffer) {
    if (device == nullptr) {
        return WaveInResult::NO_DEVICE;
    }
    std::lock_guard guard(device->queueLock);
    return device->queue.Add(buffer);
}

WaveInResult WaveInStart(WaveInDevice* device) {
    if (device == nullptr) {
        return WaveInResult::NO_DEVICE;
    }
    std::lock_guard guard(g_fake.lock);
    if (g_fake.options.startFails) {
        return WaveInResult::START_FAILED;
    }
    // A repeated start keeps the running thread, since assigning over a joinable std::thread
    // terminates the program.
    if (!device->deliverer.joinable()) {
        device->deliverer = std::thread(RunDeliverer, std::ref(*device));
    }
    // Stays true after the device closes, until FakeWaveInReset clears it.
    g_fake.started = true;
    g_fake.changed.notify_all();
    return WaveInResult::OK;
}

// ---------------------------------------------------------------------------------------------
// Test controls

void FakeWaveInReset(const FakeWaveInOptions& options) {
    std::lock_guard guard(g_fake.lock);
    g_fake.options = options;
    g_fake.started = false;
    g_fake.pending.clear();
    g_fake.dropped = 0;
    g_fake.opens = 0;
    g_callbackAllocations = 0;
}

void FakeWaveInSetOptions(const FakeWaveInOptions& options) {
    std::lock_guard guard(g_fake.lock);
    g_fake.options = options;
}

void FakeWaveInLose(const char* reason) {
    std::lock_guard guard(g_fake.lock);
    if (g_fake.device != nullptr) {
        // Keeps the pointer, not a copy of the text. A delivery already under way still completes;
        // later ones are dropped without taking a buffer from the queue.
        g_fake.device->lossReason = reason;
    }
}

int32_t FakeWaveInOpenCount() {
    return g_fake.opens;
}

bool FakeWaveInWaitStarted(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_fake.lock);
    return g_fake.changed.wait_for(lock, timeout, [] { return g_fake.started; });
}

void FakeWaveInPost(const FakeDelivery& delivery) {
    std::lock_guard guard(g_fake.lock);
    g_fake.pending.push_back(delivery);
    g_fake.changed.notify_all();
}

bool FakeWaveInWaitDelivered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_fake.lock);
    // Returns at once when nothing was posted. Deliveries posted before a start stay pending, so
    // without a start or a close this runs into the timeout.
    return g_fake.changed.wait_for(lock, timeout,
                                   [] { return g_fake.pending.empty() && !g_fake.delivering; });
}

int32_t FakeWaveInQueuedCount() {
    std::lock_guard guard(g_fake.lock);
    if (g_fake.device == nullptr) {
        return 0;
    }
    // Holding g_fake.lock keeps the device alive here, because closing must take it before
    // deletion. The queue lock is always the inner one; Deliver and WaveInAddBuffer take it alone.
    std::lock_guard queueGuard(g_fake.device->queueLock);
    return g_fake.device->queue.Count();
}

int64_t FakeWaveInDropped() {
    return g_fake.dropped;
}

int64_t FakeWaveInCallbackAllocations() {
    return g_callbackAllocations;
}
