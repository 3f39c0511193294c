// The parts of the wave input that are the same whatever device stands behind it: buffer
// preparation and the buffer queue.

#include <algorithm>
#include <cstring>

#include "platform/wave_input.h"
#include "platform/wave_input_queue.h"

// Checks capture buffers and keeps them in a ring of pointers, filled oldest first. A buffer has
// to pass preparation before Add takes it; Fill then copies incoming sound into the oldest and
// hands each full one to the callback. The flags in the buffer itself carry its stage from call to
// call.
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

WaveInResult WaveInQueue::Add(WaveInBuffer& buffer) {
    if ((buffer.flags & WAVE_BUFFER_PREPARED) == 0) {
        return WaveInResult::BAD_BUFFER;
    }
    if ((buffer.flags & WAVE_BUFFER_QUEUED) != 0) {
        return WaveInResult::ALREADY_QUEUED;
    }
    if (m_count == WAVE_IN_MAX_QUEUED) {
        return WaveInResult::QUEUE_FULL;
    }
    buffer.bytesRecorded = 0;
    // PREPARED stays set, so a returned buffer can be added again without preparing it anew.
    buffer.flags = (buffer.flags & ~WAVE_BUFFER_DONE) | WAVE_BUFFER_QUEUED;
    // The first free slot, wrapping at the end: with head 14 and 3 queued, 17 % 16 gives slot 1.
    m_buffers[static_cast<size_t>((m_head + m_count) % WAVE_IN_MAX_QUEUED)] = &buffer;
    ++m_count;
    return WaveInResult::OK;
}

void WaveInQueue::Fill(std::span<const std::byte> incoming, WaveInDevice* device, WaveInCallback callback) {
    while (!incoming.empty() && m_count > 0) {
        WaveInBuffer& buffer = *m_buffers[static_cast<size_t>(m_head)];
        const size_t chunkBytes =
            std::min<size_t>(incoming.size(), buffer.lengthBytes - buffer.bytesRecorded);
        std::memcpy(buffer.data + buffer.bytesRecorded, incoming.data(), chunkBytes);
        buffer.bytesRecorded += static_cast<uint32_t>(chunkBytes);
        incoming = incoming.subspan(chunkBytes);
        if (buffer.bytesRecorded == buffer.lengthBytes) {
            // Off the ring before the callback runs, so that the callback can add this same buffer
            // again without ALREADY_QUEUED or QUEUE_FULL; the loop then goes on with what is
            // queued.
            TakeOldest();
            buffer.flags |= WAVE_BUFFER_DONE;
            callback(device, WaveInMessage::DATA, &buffer);
        }
    }
}

WaveInBuffer* WaveInQueue::TakeOldest() {
    if (m_count == 0) {
        return nullptr;
    }
    WaveInBuffer* buffer = m_buffers[static_cast<size_t>(m_head)];
    m_head = (m_head + 1) % WAVE_IN_MAX_QUEUED;
    --m_count;
    buffer->flags &= ~WAVE_BUFFER_QUEUED;
    return buffer;
}

// The oldest buffer keeps its place; the next Fill overwrites it from the start.
void WaveInQueue::DiscardPartial() {
    if (m_count > 0) {
        m_buffers[static_cast<size_t>(m_head)]->bytesRecorded = 0;
    }
}

uint32_t WaveInQueue::BytesToFillOldest() const {
    if (m_count == 0) {
        return 0;
    }
    const WaveInBuffer& buffer = *m_buffers[static_cast<size_t>(m_head)];
    return buffer.lengthBytes - buffer.bytesRecorded;
}
