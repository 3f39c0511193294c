// Wave input over the Windows waveform-audio input interface (winmm), device 0, completion by
// callback function. The device records straight into the callers' buffers: each WaveInBuffer
// gets a WAVEHDR of its own, prepared on first use, whose data is the buffer's.

#include <windows.h>

// After windows.h, which it builds on.
#include <mmsystem.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>

#include "platform/wave_input.h"

namespace {

void CALLBACK OnWaveInMessage(HWAVEIN waveIn, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                              DWORD_PTR param2);

}  // namespace

struct WaveInDevice {
    WaveInCallback m_callback = nullptr;
    HWAVEIN m_waveIn = nullptr;

    // One header per buffer ever queued, in the order they were first queued; a header stays
    // prepared until the device closes. Written by the first WaveInAddBuffer of a buffer (the
    // capture thread, before recording starts); read by everyone afterwards.
    std::array<WAVEHDR, WAVE_IN_MAX_QUEUED> m_headers{};
    std::array<WaveInBuffer*, WAVE_IN_MAX_QUEUED> m_buffers{};
    int32_t m_headerCount = 0;

    // Set by the closer: from then on no message reaches m_callback. m_callbacksRunning counts the
    // device's callbacks still inside OnWaveInMessage, so the closer can wait for them to leave.
    std::atomic<bool> m_closing{false};
    std::atomic<int32_t> m_callbacksRunning{0};

    // The header of `buffer`, prepared with the device, or null when no more fit or the device
    // refuses it.
    WAVEHDR* HeaderOf(WaveInBuffer& buffer) {
        const auto end = m_buffers.begin() + m_headerCount;
        const auto found = std::find(m_buffers.begin(), end, &buffer);
        if (found != end) {
            return &m_headers[static_cast<size_t>(found - m_buffers.begin())];
        }
        if (m_headerCount == WAVE_IN_MAX_QUEUED) {
            return nullptr;
        }
        WAVEHDR& header = m_headers[static_cast<size_t>(m_headerCount)];
        header = {};
        header.lpData = reinterpret_cast<LPSTR>(buffer.data);
        header.dwBufferLength = buffer.lengthBytes;
        header.dwUser = reinterpret_cast<DWORD_PTR>(&buffer);
        if (waveInPrepareHeader(m_waveIn, &header, sizeof header) != MMSYSERR_NOERROR) {
            return nullptr;
        }
        m_buffers[static_cast<size_t>(m_headerCount)] = &buffer;
        ++m_headerCount;
        return &header;
    }
};

namespace {

// The audio system's thread: a filled header comes back (WIM_DATA); its buffer takes the byte
// count and the done flag and goes to the device's callback, unless the device is closing.
void CALLBACK OnWaveInMessage(HWAVEIN /*waveIn*/, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                              DWORD_PTR /*param2*/) {
    if (message != WIM_DATA) {
        return;  // WIM_OPEN and WIM_CLOSE: the device reports those on the calling thread itself
    }
    WaveInDevice& device = *reinterpret_cast<WaveInDevice*>(instance);
    ++device.m_callbacksRunning;
    if (!device.m_closing) {
        const WAVEHDR& header = *reinterpret_cast<const WAVEHDR*>(param1);
        WaveInBuffer& buffer = *reinterpret_cast<WaveInBuffer*>(header.dwUser);
        buffer.bytesRecorded = header.dwBytesRecorded;
        buffer.flags &= ~WAVE_BUFFER_QUEUED;
        if ((header.dwFlags & WHDR_DONE) != 0) {
            buffer.flags |= WAVE_BUFFER_DONE;
        }
        device.m_callback(&device, WaveInMessage::DATA, &buffer);
    }
    --device.m_callbacksRunning;
}

}  // namespace

void WaveInCloser::operator()(WaveInDevice* device) const {
    const std::unique_ptr<WaveInDevice> owned(device);
    // No message reaches the callback once a running one has left: nothing is given back to the
    // device any more, and the caller may free its buffers once this returns.
    owned->m_closing = true;
    while (owned->m_callbacksRunning > 0) {
        Sleep(1);
    }
    // Windows refuses to close a device that still holds buffers (WAVERR_STILLPLAYING): take them
    // all back, release every header, and only then close.
    waveInReset(owned->m_waveIn);
    for (int32_t i = 0; i < owned->m_headerCount; ++i) {
        waveInUnprepareHeader(owned->m_waveIn, &owned->m_headers[static_cast<size_t>(i)], sizeof(WAVEHDR));
        owned->m_buffers[static_cast<size_t>(i)]->flags &= ~WAVE_BUFFER_QUEUED;
    }
    waveInClose(owned->m_waveIn);
    owned->m_callback(device, WaveInMessage::CLOSED, nullptr);
}

WaveInHandle WaveInOpen(const WaveInFormat& format, WaveInCallback callback, std::string& failure) {
    if (callback == nullptr || format.sampleRateHz <= 0 || format.channels < 1 || format.channels > 255) {
        failure = "the program asked for a format no input has";
        return nullptr;
    }
    if (waveInGetNumDevs() < 1) {
        failure = "Windows lists no sound input device";
        return nullptr;
    }
    // The device hands back whole buffers, so the delivery size the format asks for does not
    // apply here.
    WAVEFORMATEX wave{};
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.nChannels = static_cast<WORD>(format.channels);
    wave.nSamplesPerSec = static_cast<DWORD>(format.sampleRateHz);
    wave.wBitsPerSample = 16;
    wave.nBlockAlign = static_cast<WORD>(wave.nChannels * wave.wBitsPerSample / 8);
    wave.nAvgBytesPerSec = wave.nSamplesPerSec * wave.nBlockAlign;
    auto device = std::make_unique<WaveInDevice>();
    device->m_callback = callback;
    const MMRESULT opened = waveInOpen(&device->m_waveIn, 0, &wave, reinterpret_cast<DWORD_PTR>(OnWaveInMessage),
                                       reinterpret_cast<DWORD_PTR>(device.get()), CALLBACK_FUNCTION);
    if (opened != MMSYSERR_NOERROR) {
        failure = "waveIn device 0 did not open (error " + std::to_string(opened) + ")";
        return nullptr;
    }
    callback(device.get(), WaveInMessage::OPENED, nullptr);
    return WaveInHandle(device.release());
}

std::string WaveInLossReason(WaveInDevice* /*device*/) {
    // waveIn tells of no loss: a device that stops delivering only stops returning buffers.
    return {};
}

WaveInResult WaveInAddBuffer(WaveInDevice* device, WaveInBuffer& buffer) {
    if (device == nullptr) {
        return WaveInResult::NO_DEVICE;
    }
    // The buffer is not queued here, so nobody else writes its flags now.
    if ((buffer.flags & WAVE_BUFFER_PREPARED) == 0) {
        return WaveInResult::BAD_BUFFER;
    }
    if ((buffer.flags & WAVE_BUFFER_QUEUED) != 0) {
        return WaveInResult::ALREADY_QUEUED;
    }
    WAVEHDR* header = device->HeaderOf(buffer);
    if (header == nullptr) {
        return WaveInResult::QUEUE_FULL;
    }
    buffer.bytesRecorded = 0;
    buffer.flags = (buffer.flags & ~WAVE_BUFFER_DONE) | WAVE_BUFFER_QUEUED;
    header->dwBytesRecorded = 0;
    if (waveInAddBuffer(device->m_waveIn, header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
        buffer.flags &= ~WAVE_BUFFER_QUEUED;
        return WaveInResult::BAD_BUFFER;
    }
    return WaveInResult::OK;
}

WaveInResult WaveInStart(WaveInDevice* device) {
    if (device == nullptr) {
        return WaveInResult::NO_DEVICE;
    }
    return waveInStart(device->m_waveIn) == MMSYSERR_NOERROR ? WaveInResult::OK : WaveInResult::START_FAILED;
}
