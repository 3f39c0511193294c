// The buffers queued on a wave input device, oldest first, and the filling of them in that order:
// the part of a device that is the same whatever sound library feeds it.
//
// Not locked: each device guards its queue with the lock its audio thread holds around every
// fill, a lock the callback can take again, so that it can queue a buffer anew without waiting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/wave_input.h"

class WaveInQueue {
public:
    // Appends a prepared buffer, clearing its byte count and WAVE_BUFFER_DONE. Never allocates.
    WaveInResult Add(WaveInBuffer& buffer);

    // Copies `incoming` into the queued buffers in order; each one that is full leaves the queue
    // with WAVE_BUFFER_DONE and goes to `callback` as DATA for `device`. Bytes for which no
    // buffer waits are dropped. Audio thread.
    void Fill(std::span<const std::byte> incoming, WaveInDevice* device, WaveInCallback callback);

    // Takes the oldest buffer out of the queue as it is; null when none is queued.
    WaveInBuffer* TakeOldest();

    // Forgets what the oldest buffer holds so far: that sound was cut off, and a buffer must only
    // ever come back holding an unbroken stretch of the source.
    void DiscardPartial();

    // Bytes the oldest buffer still lacks; 0 when none is queued.
    uint32_t BytesToFillOldest() const;

    int32_t Count() const { return m_count; }

private:
    std::array<WaveInBuffer*, WAVE_IN_MAX_QUEUED> m_buffers{};
    int32_t m_head = 0;
    int32_t m_count = 0;
};
