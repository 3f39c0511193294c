// Wave input: the first audio input, recording signed 16-bit native-endian samples into buffers
// that the caller queues. Each buffer is filled in queue order; when one is full the completion
// callback receives it on the device's own audio thread. Sound that arrives while no buffer is
// queued is dropped, and a buffer only ever holds an unbroken stretch of the input.
//
// The input is the desktop sound server's default source, through the server's own protocol:
// PipeWire's (libpipewire's pw_stream; linux/wave_input_pipewire.cpp) where a PipeWire daemon
// carries the sound, else PulseAudio's (libpulse: PulseAudio, or PipeWire through pipewire-pulse;
// linux/wave_input_pulse.cpp). Where there is no sound server at all, the input is the first
// capture device SDL's ALSA back end lists (linux/wave_input_alsa.cpp). linux/wave_input_chooser.cpp
// chooses between them, or takes the one QUORIN_SOUND (pipewire, pulseaudio, alsa) names. On
// Windows the input is waveIn device 0, through winmm (windows/wave_input_winmm.cpp).
//
// The rules every back end follows, so that the program is never stuck and never silent:
// - Opening fails quickly where nothing answers, and waits at most CONNECT_LIMIT for a server that
//   is there but does not answer; then it says why in `failure`. A back end writes no line of its
//   own about an input that is missing, lost or back: the caller (the capture engine) says each of
//   those once, and it opens anew once a second until an input opens and records.
// - A device that stops recording for good (its server went away, the device failed or was
//   unplugged, a read error) is lost: from then on it returns no buffer at all, so no silence
//   stands in for sound that never came, and WaveInLossReason says why. It never reopens itself;
//   the caller closes it and opens anew.
// - ALSA is the input only where there is no sound server: never a plug-in of a server that did
//   not answer (ALSA's "pulse" or "pipewire" device, or a "default" that is one), and never once a
//   server has answered, so a server that comes back or comes late is used as soon as it answers.
// - Closing returns promptly in every normal case, but nothing may depend on it: a library can
//   hold any call (a connect to a hung server, a close) for tens of seconds, and the program's
//   close does not wait for the capture thread beyond a bound (app/), ending the process with the
//   thread still inside the library.
//
// One device is open at a time. The device object is opaque; tests link a fake with the same
// functions in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// ---------------------------------------------------------------------------------------------
// Data types

// WaveInBuffer::flags bits.
constexpr uint32_t WAVE_BUFFER_DONE = 1u << 0;      // the device has filled the buffer and let go of it
constexpr uint32_t WAVE_BUFFER_PREPARED = 1u << 1;  // WaveInPrepareBuffer accepted the buffer
constexpr uint32_t WAVE_BUFFER_QUEUED = 1u << 2;    // waiting in the device's queue or being filled

constexpr int32_t WAVE_IN_MAX_QUEUED = 16;  // buffers the device holds at once

// The longest WaveInOpen waits for a sound server that is there but does not answer (a hung or
// stopped server accepts the connection and says nothing).
constexpr std::chrono::seconds CONNECT_LIMIT{2};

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

// Opens the input in `format`, with no format change allowed, stopped. Null when no input opens
// now; then `failure` says what was tried and what was missing, in words that complete
// "no sound input: ..." (on Windows: that waveIn device 0 did not open). Never writes a line.
// Capture thread.
// Closing the handle stops recording and normally returns at once, even when the source stopped
// sending; no callback runs once it has returned, and the buffers still queued are dropped without
// coming back.
WaveInHandle WaveInOpen(const WaveInFormat& format, WaveInCallback callback, std::string& failure);

// Empty while the device records, or waits for sound that may still come; once it is lost for
// good, why, in words that complete "sound input lost (...)". A lost device returns no buffer any
// more; close it and open anew. Capture thread.
std::string WaveInLossReason(WaveInDevice* device);

// Marks `buffer` ready to be queued: it needs data and a length of whole 16-bit samples. Capture
// thread.
WaveInResult WaveInPrepareBuffer(WaveInDevice* device, WaveInBuffer& buffer);

// Appends a prepared buffer to the queue, clearing its byte count and WAVE_BUFFER_DONE. Any
// thread; never allocates. From the callback it never waits; elsewhere it may wait for a running
// callback to return.
WaveInResult WaveInAddBuffer(WaveInDevice* device, WaveInBuffer& buffer);

// Starts recording into the queued buffers. Capture thread.
WaveInResult WaveInStart(WaveInDevice* device);
