// The wave input's public functions over whichever back end opened: PipeWire's own API where a
// PipeWire daemon carries the desktop's audio, libpulse where a PulseAudio server (or PipeWire's
// pipewire-pulse) answers, ALSA where neither does. QUORIN_SOUND=pipewire|pulseaudio|alsa forces
// one back end, which is then the only one tried.

#include <errno.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/linux/wave_input_backend.h"

namespace {

enum class Backend { PIPEWIRE, PULSEAUDIO, ALSA };

constexpr std::array<Backend, 3> EVERY_BACKEND = {Backend::PIPEWIRE, Backend::PULSEAUDIO, Backend::ALSA};
constexpr std::array<std::pair<std::string_view, Backend>, 3> BACKEND_NAMES = {
    {{"pipewire", Backend::PIPEWIRE}, {"pulseaudio", Backend::PULSEAUDIO}, {"alsa", Backend::ALSA}}};

// The back ends to try, in order: the one QUORIN_SOUND names, or all of them. Read once; a value
// that names none is said once on stderr and otherwise ignored.
std::span<const Backend> BackendsToTry() {
    static const std::span<const Backend> backends = [] {
        const char* wanted = std::getenv("QUORIN_SOUND");
        if (wanted == nullptr || *wanted == '\0') {
            return std::span<const Backend>(EVERY_BACKEND);
        }
        for (const auto& [name, backend] : BACKEND_NAMES) {
            if (name == wanted) {
                return std::span<const Backend>(EVERY_BACKEND).subspan(static_cast<size_t>(backend), 1);
            }
        }
        std::fprintf(stderr, "%s: QUORIN_SOUND=%s is none of pipewire, pulseaudio and alsa: ignored\n",
                     program_invocation_short_name, wanted);
        return std::span<const Backend>(EVERY_BACKEND);
    }();
    return backends;
}

WaveInOpening OpenBackend(Backend backend, const WaveInFormat& format, WaveInCallback callback, bool forced) {
    switch (backend) {
    case Backend::PIPEWIRE:
        // Chosen by itself only where PipeWire carries the sound: a daemon that serves only video
        // may run beside a PulseAudio server.
        return OpenPipeWireWaveIn(format, callback, !forced);
    case Backend::PULSEAUDIO:
        return OpenPulseWaveIn(format, callback);
    case Backend::ALSA:
        return OpenSdlWaveIn(format, callback);
    }
    return {};
}

}  // namespace

void WaveInCloser::operator()(WaveInDevice* device) const {
    const std::unique_ptr<WaveInDevice> owned(device);
    owned->Close();
    owned->m_callback(device, WaveInMessage::CLOSED, nullptr);
}

WaveInHandle WaveInOpen(const WaveInFormat& format, WaveInCallback callback) {
    if (callback == nullptr || format.sampleRateHz <= 0 || format.channels < 1 || format.channels > 255 ||
        format.callbackSamples < 1 || format.callbackSamples > 65535) {
        return nullptr;
    }
    const std::span<const Backend> backends = BackendsToTry();
    std::string failures;
    for (size_t i = 0; i < backends.size(); ++i) {
        WaveInOpening opening = OpenBackend(backends[i], format, callback, backends.size() == 1);
        if (opening.device != nullptr) {
            callback(opening.device.get(), WaveInMessage::OPENED, nullptr);
            return WaveInHandle(opening.device.release());
        }
        failures += (i == 0 ? "" : i + 1 == backends.size() ? " and " : ", ") + opening.failure;
    }
    // The window stays blank without sound; this line says why, once, where a user looks.
    std::fprintf(stderr, "%s: no sound input: %s\n", program_invocation_short_name, failures.c_str());
    return nullptr;
}

WaveInResult WaveInAddBuffer(WaveInDevice* device, WaveInBuffer& buffer) {
    return device == nullptr ? WaveInResult::NO_DEVICE : device->AddBuffer(buffer);
}

WaveInResult WaveInStart(WaveInDevice* device) {
    return device == nullptr ? WaveInResult::NO_DEVICE : device->Start();
}
