// The wave input's public functions over whichever back end opened: PipeWire's own API where a
// PipeWire daemon carries the desktop's audio, libpulse where a PulseAudio server (or PipeWire's
// pipewire-pulse) answers, ALSA only where there is no sound server at all.
// QUORIN_SOUND=pipewire|pulseaudio|alsa forces one back end, which is then the only one tried.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/debug_output.h"
#include "platform/linux/wave_input_backend.h"

namespace {

enum class Backend { PIPEWIRE, PULSEAUDIO, ALSA };

constexpr std::array<Backend, 3> EVERY_BACKEND = {Backend::PIPEWIRE, Backend::PULSEAUDIO, Backend::ALSA};
constexpr std::array<std::pair<std::string_view, Backend>, 3> BACKEND_NAMES = {
    {{"pipewire", Backend::PIPEWIRE}, {"pulseaudio", Backend::PULSEAUDIO}, {"alsa", Backend::ALSA}}};

// Capture thread only: a sound server has answered in this process. From then on a failure to
// open is that server being away (restarting, crashed, hung), and ALSA is not tried: its device
// would be the server's own plug-in, or a sound card the server holds.
bool g_serverAnswered = false;

// The back ends to try, in order: the one QUORIN_SOUND names, or all of them. Read once; a value
// that names none is said once and otherwise ignored.
std::span<const Backend> BackendsToTry() {
    static const std::span<const Backend> backends = [] {
        const std::string_view wanted =
            std::getenv("QUORIN_SOUND") != nullptr ? std::getenv("QUORIN_SOUND") : "";
        if (wanted.empty()) {
            return std::span<const Backend>(EVERY_BACKEND);
        }
        for (const auto& [name, backend] : BACKEND_NAMES) {
            if (name == wanted) {
                return std::span<const Backend>(EVERY_BACKEND).subspan(static_cast<size_t>(backend), 1);
            }
        }
        OutputProgramLine("QUORIN_SOUND=" + std::string(wanted) +
                          " is none of pipewire, pulseaudio and alsa: ignored");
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

// "a", "a and b", "a, b and c".
std::string InWords(const std::vector<std::string>& items) {
    std::string words;
    for (size_t i = 0; i < items.size(); ++i) {
        words += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return words;
}

}  // namespace

void WaveInDevice::ReportLoss(const char* reason) {
    const std::lock_guard guard(m_lossLock);
    if (m_lossReason[0] == '\0') {
        const size_t length = std::min(std::strlen(reason), m_lossReason.size() - 1);
        std::memcpy(m_lossReason.data(), reason, length);
        m_lossReason[length] = '\0';
    }
}

std::string WaveInDevice::LossReason() const {
    const std::lock_guard guard(m_lossLock);
    return m_lossReason.data();
}

void WaveInCloser::operator()(WaveInDevice* device) const {
    const std::unique_ptr<WaveInDevice> owned(device);
    owned->Close();
    owned->m_callback(device, WaveInMessage::CLOSED, nullptr);
}

WaveInHandle WaveInOpen(const WaveInFormat& format, WaveInCallback callback, std::string& failure) {
    if (callback == nullptr || format.sampleRateHz <= 0 || format.channels < 1 || format.channels > 255 ||
        format.callbackSamples < 1 || format.callbackSamples > 65535) {
        failure = "the program asked for a format no input has";
        return nullptr;
    }
    const std::span<const Backend> backends = BackendsToTry();
    const bool forced = backends.size() == 1;
    bool serverPresent = false;
    std::vector<std::string> failures;
    for (const Backend backend : backends) {
        if (backend == Backend::ALSA && !forced && (g_serverAnswered || serverPresent)) {
            break;
        }
        WaveInOpening opening = OpenBackend(backend, format, callback, forced);
        if (opening.device != nullptr) {
            g_serverAnswered = g_serverAnswered || backend != Backend::ALSA;
            callback(opening.device.get(), WaveInMessage::OPENED, nullptr);
            return WaveInHandle(opening.device.release());
        }
        serverPresent = serverPresent || opening.serverPresent;
        failures.push_back(std::move(opening.failure));
    }
    failure = InWords(failures);
    return nullptr;
}

std::string WaveInLossReason(WaveInDevice* device) {
    return device == nullptr ? std::string() : device->LossReason();
}

WaveInResult WaveInAddBuffer(WaveInDevice* device, WaveInBuffer& buffer) {
    return device == nullptr ? WaveInResult::NO_DEVICE : device->AddBuffer(buffer);
}

WaveInResult WaveInStart(WaveInDevice* device) {
    return device == nullptr ? WaveInResult::NO_DEVICE : device->Start();
}
