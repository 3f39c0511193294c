// Wave input over SDL2's audio capture through ALSA: the fallback where there is no sound server.
//
// SDL lists ALSA's devices by their names' prefixes: the "hw:" ones where a sound card exists,
// else the single device named "default" (when it has a hint to show). ALSA's PulseAudio
// configuration makes "default" the server's plug-in whenever a server accepts a connection at the
// moment ALSA reads its configuration (its hook does not wait for an answer: a hung server
// qualifies), and pipewire-alsa makes it PipeWire's plug-in always. Such a "default" is the sound
// server itself, the slow way, which would stall for 30 s in its connect on a server that does
// not answer: it is refused here.
//
// When a read fails for good (the device went, or ALSA cannot recover), SDL marks the device
// disconnected but goes on calling back with silence: from then on nothing is filled and the
// device is lost.

#include <SDL.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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
        const char* name = SDL_GetAudioDeviceName(0, SDL_TRUE);
        if (name != nullptr && IsServerPlugin(name)) {
            return std::string("ALSA's only capture device, \"") + name + "\", is a sound server's plug-in";
        }
        SDL_AudioSpec wanted{};
        wanted.freq = format.sampleRateHz;
        wanted.format = AUDIO_S16SYS;
        wanted.channels = static_cast<Uint8>(format.channels);
        wanted.samples = static_cast<Uint16>(format.callbackSamples);
        wanted.callback = FillQueuedBuffers;
        wanted.userdata = this;
        SDL_AudioSpec obtained{};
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
    // Whether the device SDL lists as `sdlName` is ALSA's "default" (SDL names a device by the
    // first line of its description) and that is the pulse or pipewire plug-in.
    static bool IsServerPlugin(const std::string& sdlName) {
        void** hints = nullptr;
        if (snd_device_name_hint(-1, "pcm", &hints) < 0) {
            return false;
        }
        bool isDefault = false;
        for (void** hint = hints; *hint != nullptr && !isDefault; ++hint) {
            char* name = snd_device_name_get_hint(*hint, "NAME");
            char* description = snd_device_name_get_hint(*hint, "DESC");
            isDefault = name != nullptr && description != nullptr && std::strcmp(name, "default") == 0 &&
                        std::string(description).substr(0, std::string(description).find('\n')) == sdlName;
            std::free(name);
            std::free(description);
        }
        snd_device_name_free_hint(hints);
        if (!isDefault) {
            return false;
        }
        snd_config_t* top = nullptr;
        if (snd_config_update_ref(&top) < 0) {
            return false;
        }
        bool plugin = false;
        snd_config_t* definition = nullptr;
        if (snd_config_search_definition(top, "pcm", "default", &definition) >= 0) {
            snd_config_t* typeNode = nullptr;
            const char* type = nullptr;
            plugin = snd_config_search(definition, "type", &typeNode) >= 0 &&
                     snd_config_get_string(typeNode, &type) >= 0 &&
                     (std::strcmp(type, "pulse") == 0 || std::strcmp(type, "pipewire") == 0);
            snd_config_delete(definition);
        }
        snd_config_unref(top);
        return plugin;
    }

    // Audio thread, under the device lock that SDL holds around every call. SDL marks the device
    // stopped before it calls back with the silence that stands for a failed read.
    static void SDLCALL FillQueuedBuffers(void* userdata, Uint8* stream, int lengthBytes) {
        auto& device = *static_cast<SdlWaveIn*>(userdata);
        if (device.m_lost) {
            return;
        }
        if (SDL_GetAudioDeviceStatus(device.m_id) != SDL_AUDIO_PLAYING) {
            device.m_lost = true;
            device.m_queue.DiscardPartial();
            // SDL's reason, where it kept one on this thread (it writes "ALSA read failed
            // (unrecoverable): ..." on stderr itself).
            const char* reason = SDL_GetError();
            device.ReportLoss(*reason != '\0' ? reason : "ALSA's capture device stopped recording");
            return;
        }
        device.m_queue.Fill(
            {reinterpret_cast<const std::byte*>(stream), static_cast<size_t>(std::max(lengthBytes, 0))},
            &device, device.m_callback);
    }

    // Written by the capture thread before recording starts, read by the audio thread after.
    std::atomic<SDL_AudioDeviceID> m_id{0};
    bool m_lost = false;  // audio thread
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
