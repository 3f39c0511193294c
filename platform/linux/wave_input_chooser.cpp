// The wave input's public functions over whichever back end opened: the desktop's sound server
// first, ALSA only where there is no sound server at all.

#include <algorithm>
#include <cstring>

#include "platform/linux/wave_input_backend.h"

namespace {

// Capture thread only: a sound server has answered in this process. From then on a failure to
// open is that server being away (restarting, crashed, hung), and ALSA is not tried: its device
// would be the server's own plug-in, or a sound card the server holds.
bool g_serverAnswered = false;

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
    WaveInOpening opening = OpenPulseWaveIn(format, callback);
    if (opening.device != nullptr) {
        g_serverAnswered = true;
    } else if (!g_serverAnswered && !opening.serverPresent) {
        WaveInOpening alsa = OpenSdlWaveIn(format, callback);
        alsa.failure = opening.failure + " and " + alsa.failure;
        opening = std::move(alsa);
    }
    if (opening.device == nullptr) {
        failure = std::move(opening.failure);
        return nullptr;
    }
    callback(opening.device.get(), WaveInMessage::OPENED, nullptr);
    return WaveInHandle(opening.device.release());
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
