// Wave input over SDL2's audio capture through ALSA: the fallback where no sound server answers.

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/linux/wave_input_backend.h"

namespace {

// SDL's PulseAudio back end can block for ever in SDL_CloseAudioDevice once its source has stopped
// sending, and crashes while initialising when the server has no sink. Its ALSA back end reaches
// PulseAudio and PipeWire through their ALSA plugins, polls the device and closes promptly, so
// capture always uses ALSA, whatever SDL_AUDIODRIVER says.
constexpr const char* AUDIO_DRIVER = "alsa";

class SdlWaveIn final : public WaveInDevice {
public:
    using WaveInDevice::WaveInDevice;
    ~SdlWaveIn() override { Close(); }

    // Capture thread: initialises SDL audio with the chosen driver once and keeps it for the
    // process's life; false when it cannot. Shutting SDL's ALSA driver down joins its device-watch
    // thread, which sleeps 100 ms at a time, and would add that to every stop.
    static bool OpenDriver() {
        const char* current = SDL_GetCurrentAudioDriver();
        return (current != nullptr && std::strcmp(current, AUDIO_DRIVER) == 0) ||
               SDL_AudioInit(AUDIO_DRIVER) == 0;
    }

    // Capture thread: opens the first capture device, paused, so no callback runs before Start;
    // empty when it opened, else why not.
    std::string OpenDevice(const WaveInFormat& format) {
        SDL_AudioSpec wanted{};
        wanted.freq = format.sampleRateHz;
        wanted.format = AUDIO_S16SYS;
        wanted.channels = static_cast<Uint8>(format.channels);
        wanted.samples = static_cast<Uint16>(format.callbackSamples);
        wanted.callback = FillQueuedBuffers;
        wanted.userdata = this;
        SDL_AudioSpec obtained{};
        const char* name = SDL_GetAudioDeviceName(0, SDL_TRUE);
        m_id = SDL_OpenAudioDevice(name, SDL_TRUE, &wanted, &obtained, 0);
        if (m_id != 0) {
            return {};
        }
        return std::string("ALSA's capture device \"") + (name != nullptr ? name : "") + "\" did not open (" +
               SDL_GetError() + ")";
    }

    WaveInResult AddBuffer(WaveInBuffer& buffer) override {
        // On SDL's own audio thread the device lock is already held, and SDL does not take it
        // again. The flags are read under the lock too: the audio thread writes them while the
        // buffer is queued.
        SDL_LockAudioDevice(m_id);
        const WaveInResult result = m_queue.Add(buffer);
        SDL_UnlockAudioDevice(m_id);
        return result;
    }

    WaveInResult Start() override {
        SDL_PauseAudioDevice(m_id, 0);
        return SDL_GetAudioDeviceStatus(m_id) == SDL_AUDIO_PLAYING ? WaveInResult::OK
                                                                   : WaveInResult::START_FAILED;
    }

    // SDL waits for a running callback first and starts none afterwards.
    void Close() override {
        if (m_id != 0) {
            SDL_CloseAudioDevice(m_id);
            m_id = 0;
        }
    }

private:
    // Audio thread, under the device lock that SDL holds around every call.
    static void SDLCALL FillQueuedBuffers(void* userdata, Uint8* stream, int lengthBytes) {
        auto& device = *static_cast<SdlWaveIn*>(userdata);
        device.m_queue.Fill(
            {reinterpret_cast<const std::byte*>(stream), static_cast<size_t>(std::max(lengthBytes, 0))},
            &device, device.m_callback);
    }

    SDL_AudioDeviceID m_id = 0;
};

}  // namespace

WaveInOpening OpenSdlWaveIn(const WaveInFormat& format, WaveInCallback callback) {
    if (!SdlWaveIn::OpenDriver()) {
        return {nullptr, std::string("SDL's ALSA driver did not start (") + SDL_GetError() + ")"};
    }
    if (SDL_GetNumAudioDevices(SDL_TRUE) < 1) {
        return {nullptr, "ALSA lists no capture device"};
    }
    auto device = std::make_unique<SdlWaveIn>(callback);
    std::string failure = device->OpenDevice(format);
    if (!failure.empty()) {
        return {nullptr, std::move(failure)};
    }
    return {std::move(device), {}};
}
