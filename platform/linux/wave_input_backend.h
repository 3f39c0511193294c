// Inside the wave input: what every back end's device is, and the back ends the chooser in
// wave_input_chooser.cpp tries in order at open. Only the Linux wave input's own files include this.
#pragma once

#include <array>
#include <memory>
#include <mutex>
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

    // Any thread, the audio thread included (it neither allocates nor waits for long): marks the
    // device lost for good because of `reason` (cut to fit). The first report stands.
    void ReportLoss(const char* reason);
    // Why the device is lost; empty while it is not. Capture thread.
    std::string LossReason() const;

    const WaveInCallback m_callback;
    WaveInQueue m_queue;

private:
    mutable std::mutex m_lossLock;
    std::array<char, 192> m_lossReason{};  // empty (a 0 first) while not lost
};

// What one back end's open gave: a device, or why there is none, in words that complete
// "no sound input: ...". `serverPresent`: a sound server is there, though it did not answer or
// refused us, so ALSA would reach it too, through its plug-in.
struct WaveInOpening {
    std::unique_ptr<WaveInDevice> device;
    std::string failure;
    bool serverPresent = false;
};

// The PipeWire daemon through its own API (pw_stream). No device when no daemon answers within
// CONNECT_LIMIT or, with `audioRequired`, when the one that answers carries no audio (it serves
// only video, beside a PulseAudio server). Capture thread.
WaveInOpening OpenPipeWireWaveIn(const WaveInFormat& format, WaveInCallback callback, bool audioRequired);

// The desktop's sound server through libpulse (PulseAudio, or PipeWire through pipewire-pulse).
// No device when no server answers within CONNECT_LIMIT. Capture thread.
WaveInOpening OpenPulseWaveIn(const WaveInFormat& format, WaveInCallback callback);

// The first capture device SDL's ALSA back end lists, unless that is a sound server's plug-in
// (ALSA's default device of type pulse or pipewire). Capture thread.
WaveInOpening OpenSdlWaveIn(const WaveInFormat& format, WaveInCallback callback);
