// Inside the wave input: what every back end's device is, and the back ends the chooser in
// wave_input_chooser.cpp tries in order at open. Only the Linux wave input's own files include this.
#pragma once

#include <memory>
#include <string>

#include "platform/wave_input.h"
#include "platform/wave_input_queue.h"

// One open device of some back end. The back end holds its own lock around the queue: the one
// its audio thread holds around every fill, which the callback can take again.
struct WaveInDevice {
    explicit WaveInDevice(WaveInCallback callback) : m_callback(callback) {}
    virtual ~WaveInDevice() = default;
    WaveInDevice(const WaveInDevice&) = delete;
    WaveInDevice& operator=(const WaveInDevice&) = delete;

    // m_queue.Add under the queue's lock. Any thread; from the callback it never waits.
    virtual WaveInResult AddBuffer(WaveInBuffer& buffer) = 0;
    // Starts recording into the queued buffers. Capture thread.
    virtual WaveInResult Start() = 0;
    // Stops recording and lets go of the sound library: no callback runs once it has returned.
    // Capture thread; safe to call again.
    virtual void Close() = 0;

    const WaveInCallback m_callback;
    WaveInQueue m_queue;
};

// What one back end's open gave: a device, or why there is none, in words that complete
// "no sound input: ...".
struct WaveInOpening {
    std::unique_ptr<WaveInDevice> device;
    std::string failure;
};

// The PipeWire daemon through its own API (pw_stream). No device when no daemon answers or, with
// `audioRequired`, when the one that answers carries no audio. Capture thread.
WaveInOpening OpenPipeWireWaveIn(const WaveInFormat& format, WaveInCallback callback, bool audioRequired);

// The desktop's sound server through libpulse (PulseAudio, or PipeWire through pipewire-pulse).
// No device when no server answers. Capture thread.
WaveInOpening OpenPulseWaveIn(const WaveInFormat& format, WaveInCallback callback);

// The first capture device SDL's ALSA back end lists. Capture thread.
WaveInOpening OpenSdlWaveIn(const WaveInFormat& format, WaveInCallback callback);
