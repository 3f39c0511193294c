// The wave input's public functions over whichever back end opened: the desktop's sound server
// first, ALSA when no server answers.

#include <errno.h>

#include <cstdio>

#include "platform/linux/wave_input_backend.h"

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
    WaveInOpening server = OpenPulseWaveIn(format, callback);
    WaveInOpening opening = server.device != nullptr ? std::move(server) : OpenSdlWaveIn(format, callback);
    if (opening.device == nullptr) {
        // The window stays blank without sound; this line says why, once, where a user looks.
        std::fprintf(stderr, "%s: no sound input: %s and %s\n", program_invocation_short_name,
                     server.failure.c_str(), opening.failure.c_str());
        return nullptr;
    }
    callback(opening.device.get(), WaveInMessage::OPENED, nullptr);
    return WaveInHandle(opening.device.release());
}

WaveInResult WaveInAddBuffer(WaveInDevice* device, WaveInBuffer& buffer) {
    return device == nullptr ? WaveInResult::NO_DEVICE : device->AddBuffer(buffer);
}

WaveInResult WaveInStart(WaveInDevice* device) {
    return device == nullptr ? WaveInResult::NO_DEVICE : device->Start();
}
