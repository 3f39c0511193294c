// A wave input for tests, linked in place of the real one. It records into the buffers queued on
// it exactly as the real device does (in queue order, full buffers only, nothing when none is
// queued), but the sound and every returned buffer are chosen by the test, and it delivers them
// from a thread of its own once the device is started, like an audio library's thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/wave_input.h"

// One buffer return the fake makes: it takes the oldest queued buffer, writes `sampleValue` into
// every whole sample of min(bytesRecorded, lengthBytes) bytes, sets `bytesRecorded` and `flags`
// as given (even a count larger than the buffer) and calls the callback with `message`.
struct FakeDelivery {
    WaveInMessage message = WaveInMessage::DATA;
    uint32_t bytesRecorded = 0;
    uint32_t flags = WAVE_BUFFER_DONE;
    int16_t sampleValue = 0;
};

struct FakeWaveInOptions {
    bool openFails = false;   // WaveInOpen returns null, as with no device, and says why: FAKE_NO_DEVICE
    bool startFails = false;  // WaveInStart returns START_FAILED
};

// What WaveInOpen gives as its failure when openFails is set.
constexpr char FAKE_NO_DEVICE[] = "the fake has no device";

// Test thread, with no fake device open: forgets every earlier delivery and count.
void FakeWaveInReset(const FakeWaveInOptions& options);

// Test thread: the options the next open and start follow, from now on.
void FakeWaveInSetOptions(const FakeWaveInOptions& options);

// Test thread: the open device is lost for good because of `reason` (static text): it delivers
// nothing more, and WaveInLossReason says `reason`.
void FakeWaveInLose(const char* reason);

// Any thread: WaveInOpen calls since the last reset, those that failed included.
int32_t FakeWaveInOpenCount();

// Test thread: true once a device has been opened and started, within `timeout`.
bool FakeWaveInWaitStarted(std::chrono::milliseconds timeout);

// Test thread: hands a delivery to the fake's thread, which makes them in order once started.
void FakeWaveInPost(const FakeDelivery& delivery);

// Test thread: true when every posted delivery has been made (or dropped), within `timeout`.
bool FakeWaveInWaitDelivered(std::chrono::milliseconds timeout);

// Any thread: buffers queued on the open device (0 when none is open).
int32_t FakeWaveInQueuedCount();

// Any thread: deliveries dropped because no buffer was queued.
int64_t FakeWaveInDropped();

// Any thread: C++ heap allocations made while the fake's thread was inside the callback.
int64_t FakeWaveInCallbackAllocations();
