// Wave input over SDL2's audio capture.

#include <SDL.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/wave_input.h"

namespace {

// SDL's PulseAudio back end can block for ever in SDL_CloseAudioDevice once its source has stopped
// sending, and crashes while initialising when the server has no sink. Its ALSA back end reaches
// PulseAudio and PipeWire through their ALSA plugins, polls the device and closes promptly, so
// capture always uses ALSA, whatever SDL_AUDIODRIVER says.
constexpr const char* AUDIO_DRIVER = "alsa";

void SDLCALL FillQueuedBuffers(void* userdata, Uint8* stream, int lengthBytes);

}  // namespace

struct WaveInDevice {
    WaveInDevice() = default;
    WaveInDevice(const WaveInDevice&) = delete;
    WaveInDevice& operator=(const WaveInDevice&) = delete;
    ~WaveInDevice() { CloseAudio(); }

    // Capture thread: initialises SDL audio with the chosen driver once and keeps it for the
    // process's life; false when it cannot. Shutting SDL's ALSA driver down joins its device-watch
    // thread, which sleeps 100 ms at a time, and would add that to every stop.
    static bool OpenDriver() {
        const char* current = SDL_GetCurrentAudioDriver();
        return (current != nullptr && std::strcmp(current, AUDIO_DRIVER) == 0) || SDL_AudioInit(AUDIO_DRIVER) == 0;
    }

    // Capture thread: closes the SDL device. SDL waits for a running callback first and starts
    // none afterwards.
    void CloseAudio() {
        if (m_id != 0) {
            SDL_CloseAudioDevice(m_id);
            m_id = 0;
        }
    }

    WaveInCallback m_callback = nullptr;
    SDL_AudioDeviceID m_id = 0;

    // Buffers waiting to be filled, oldest at m_queueHead. SDL holds the device's lock around
    // every FillQueuedBuffers call; everyone else takes it with SDL_LockAudioDevice.
    std::array<WaveInBuffer*, WAVE_IN_MAX_QUEUED> m_queue{};
    int32_t m_queueHead = 0;
    int32_t m_queueCount = 0;
};

namespace {

// Audio thread, under the device lock: copies the incoming bytes into the queued buffers in order
// and hands each one that is full to the callback; bytes for which no buffer waits are dropped.
void SDLCALL FillQueuedBuffers(void* userdata, Uint8* stream, int lengthBytes) {
    WaveInDevice& device = *static_cast<WaveInDevice*>(userdata);
    const auto* incoming = reinterpret_cast<const std::byte*>(stream);
    uint32_t remainingBytes = static_cast<uint32_t>(std::max(lengthBytes, 0));
    while (remainingBytes > 0 && device.m_queueCount > 0) {
        WaveInBuffer& buffer = *device.m_queue[static_cast<size_t>(device.m_queueHead)];
        const uint32_t chunkBytes = std::min(remainingBytes, buffer.lengthBytes - buffer.bytesRecorded);
        std::memcpy(buffer.data + buffer.bytesRecorded, incoming, chunkBytes);
        buffer.bytesRecorded += chunkBytes;
        incoming += chunkBytes;
        remainingBytes -= chunkBytes;
        if (buffer.bytesRecorded == buffer.lengthBytes) {
            device.m_queueHead = (device.m_queueHead + 1) % WAVE_IN_MAX_QUEUED;
            --device.m_queueCount;
            buffer.flags = (buffer.flags & ~WAVE_BUFFER_QUEUED) | WAVE_BUFFER_DONE;
            device.m_callback(&device, WaveInMessage::DATA, &buffer);
        }
    }
}

}  // namespace

void WaveInCloser::operator()(WaveInDevice* device) const {
    const std::unique_ptr<WaveInDevice> owned(device);
    owned->CloseAudio();
    owned->m_callback(device, WaveInMessage::CLOSED, nullptr);
}

WaveInHandle WaveInOpen(const WaveInFormat& format, WaveInCallback callback) {
    if (callback == nullptr || format.sampleRateHz <= 0 || format.channels < 1 || format.channels > 255 ||
        format.callbackSamples < 1 || format.callbackSamples > 65535) {
        return nullptr;
    }
    auto device = std::make_unique<WaveInDevice>();
    device->m_callback = callback;
    if (!WaveInDevice::OpenDriver() || SDL_GetNumAudioDevices(SDL_TRUE) < 1) {
        return nullptr;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = format.sampleRateHz;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = static_cast<Uint8>(format.channels);
    wanted.samples = static_cast<Uint16>(format.callbackSamples);
    wanted.callback = FillQueuedBuffers;
    wanted.userdata = device.get();
    SDL_AudioSpec obtained{};
    // The device starts paused, so no callback runs before WaveInStart.
    device->m_id = SDL_OpenAudioDevice(SDL_GetAudioDeviceName(0, SDL_TRUE), SDL_TRUE, &wanted, &obtained, 0);
    if (device->m_id == 0) {
        return nullptr;
    }
    callback(device.get(), WaveInMessage::OPENED, nullptr);
    return WaveInHandle(device.release());
}

WaveInResult WaveInAddBuffer(WaveInDevice* device, WaveInBuffer& buffer) {
    if (device == nullptr) {
        return WaveInResult::NO_DEVICE;
    }
    // On SDL's own audio thread the device lock is already held, and SDL does not take it again.
    // The flags are read under the lock too: the audio thread writes them while the buffer is
    // queued.
    SDL_LockAudioDevice(device->m_id);
    WaveInResult result = WaveInResult::OK;
    if ((buffer.flags & WAVE_BUFFER_PREPARED) == 0) {
        result = WaveInResult::BAD_BUFFER;
    } else if ((buffer.flags & WAVE_BUFFER_QUEUED) != 0) {
        result = WaveInResult::ALREADY_QUEUED;
    } else if (device->m_queueCount == WAVE_IN_MAX_QUEUED) {
        result = WaveInResult::QUEUE_FULL;
    } else {
        buffer.bytesRecorded = 0;
        buffer.flags = (buffer.flags & ~WAVE_BUFFER_DONE) | WAVE_BUFFER_QUEUED;
        const int32_t tail = (device->m_queueHead + device->m_queueCount) % WAVE_IN_MAX_QUEUED;
        device->m_queue[static_cast<size_t>(tail)] = &buffer;
        ++device->m_queueCount;
    }
    SDL_UnlockAudioDevice(device->m_id);
    return result;
}

WaveInResult WaveInStart(WaveInDevice* device) {
    if (device == nullptr) {
        return WaveInResult::NO_DEVICE;
    }
    SDL_PauseAudioDevice(device->m_id, 0);
    return SDL_GetAudioDeviceStatus(device->m_id) == SDL_AUDIO_PLAYING ? WaveInResult::OK
                                                                       : WaveInResult::START_FAILED;
}
