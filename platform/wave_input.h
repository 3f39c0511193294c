// Wave input: the first audio input, recording signed 16-bit native-endian samples into buffers
// that the caller queues. Each buffer is filled in queue order; when one is full the completion
// callback receives it on the device's own audio thread. Sound that arrives while no buffer is
// queued is dropped, and a buffer only ever holds an unbroken stretch of the input.
//
// The input is the desktop sound server's default source, through its own protocol (libpulse:
// PulseAudio, or PipeWire through pipewire-pulse; linux/wave_input_pulse.cpp). If the server goes away
// the device says so once on stderr and reconnects by itself, at most once a second; the caller
// sees only a pause in the buffers. Where no server answers, the input is the first capture device
// SDL's ALSA back end lists (linux/wave_input_alsa.cpp); linux/wave_input_chooser.cpp chooses
// between them. On Windows the input is waveIn device 0, through winmm (windows/wave_input_winmm.cpp).
//
// One device is open at a time. The device object is opaque; tests link a fake with the same
// functions in its place.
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
    // Samples per channel the ALSA device hands over at a time. The sound server hands over one
    // queued buffer's worth at a time instead.
    int32_t callbackSamples = 0;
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

// Opens the input in `format`, with no format change allowed, stopped. Null when there is neither
// a sound server nor an ALSA capture device that opens; then one line on stderr says what was
// tried and what was missing (on Windows: when waveIn device 0 does not open; nothing is said).
// Capture thread.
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
