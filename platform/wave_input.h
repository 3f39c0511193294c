// Wave input: the first audio capture device, recording signed 16-bit native-endian samples into
// buffers that the caller queues. Each buffer is filled in queue order; when one is full the
// completion callback receives it on the audio library's own thread. Sound that arrives while no
// buffer is queued is dropped.
//
// One device is open at a time. The device object is opaque; the implementation over SDL2 lives
// in wave_input_sdl.cpp, and tests link a fake with the same functions in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// ---------------------------------------------------------------------------------------------
// Data types

// WaveInBuffer::flags bits.
constexpr uint32_t WAVE_BUFFER_DONE = 1u << 0;      // the device has filled the buffer and let go of it
constexpr uint32_t WAVE_BUFFER_PREPARED = 1u << 1;  // WaveInPrepareBuffer accepted the buffer
constexpr uint32_t WAVE_BUFFER_QUEUED = 1u << 2;    // waiting in the device's queue or being filled

constexpr int32_t WAVE_IN_MAX_QUEUED = 16;  // buffers the device holds at once

enum class WaveInMessage {
    OPENED,  // the device is open (no buffer); sent on the opening thread
    DATA,    // a queued buffer came back (normally full, with WAVE_BUFFER_DONE); audio thread
    CLOSED,  // the device is closed (no buffer); sent on the closing thread
};

enum class WaveInResult {
    OK,
    NO_DEVICE,   // the device is null: it was never opened
    BAD_BUFFER,  // no data, a length that is not a whole number of samples, or not prepared
    QUEUE_FULL,  // WAVE_IN_MAX_QUEUED buffers are queued already
    ALREADY_QUEUED,
    START_FAILED,
};

// One capture buffer. The caller owns `data` and keeps it alive until the device is closed or
// the buffer comes back.
struct WaveInBuffer {
    std::byte* data = nullptr;
    uint32_t lengthBytes = 0;    // capacity of `data`
    uint32_t bytesRecorded = 0;  // bytes the device wrote, set when the buffer comes back
    uint32_t flags = 0;          // WAVE_BUFFER_* bits
};

struct WaveInFormat {
    int32_t sampleRateHz = 0;
    int32_t channels = 0;
    int32_t callbackSamples = 0;  // samples per channel the audio library delivers at a time
};

struct WaveInDevice;  // one open capture device; defined by the implementation

// Called once per returned buffer (DATA) and on open and close (buffer null). It must not block
// for long nor allocate, and may give the buffer back with WaveInAddBuffer; it must never close
// the device.
using WaveInCallback = void (*)(WaveInDevice* device, WaveInMessage message, WaveInBuffer* buffer);

// Closes the device (see WaveInOpen). Capture thread, never the callback.
struct WaveInCloser {
    void operator()(WaveInDevice* device) const;
};
using WaveInHandle = std::unique_ptr<WaveInDevice, WaveInCloser>;

// ---------------------------------------------------------------------------------------------
// Functions

// Opens the first capture device the audio library lists in `format`, with no format change
// allowed, stopped. Null when there is no device or it cannot be opened. Capture thread.
// Closing the handle stops recording and returns promptly even when the source stopped sending;
// no callback runs once it has returned, and the buffers still queued are dropped without coming
// back.
WaveInHandle WaveInOpen(const WaveInFormat& format, WaveInCallback callback);

// Marks `buffer` ready to be queued: it needs data and a length of whole 16-bit samples. Capture
// thread.
WaveInResult WaveInPrepareBuffer(WaveInDevice* device, WaveInBuffer& buffer);

// Appends a prepared buffer to the queue, clearing its byte count and WAVE_BUFFER_DONE. Any
// thread; never allocates. From the callback it never waits; elsewhere it may wait for a running
// callback to return.
WaveInResult WaveInAddBuffer(WaveInDevice* device, WaveInBuffer& buffer);

// Starts recording into the queued buffers. Capture thread.
WaveInResult WaveInStart(WaveInDevice* device);
