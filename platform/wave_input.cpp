// The parts of the wave input that are the same whatever device stands behind it.

#include "platform/wave_input.h"

WaveInResult WaveInPrepareBuffer(WaveInDevice* device, WaveInBuffer& buffer) {
    if (device == nullptr) {
        return WaveInResult::NO_DEVICE;
    }
    if (buffer.data == nullptr || buffer.lengthBytes == 0 || buffer.lengthBytes % sizeof(int16_t) != 0) {
        return WaveInResult::BAD_BUFFER;
    }
    buffer.flags |= WAVE_BUFFER_PREPARED;
    return WaveInResult::OK;
}
