#include <algorithm>

#include "capture/capture.h"

SampleBlock g_sampleBlock;
std::atomic<int32_t> g_buffersReceived{0};

int32_t LatestBlockCount() {
    std::lock_guard guard(g_sampleBlock.lock);
    return g_sampleBlock.count;
}

int32_t TakeLatestBlock(std::span<int16_t, CAPTURE_BUFFER_SAMPLES> out,
                        std::chrono::steady_clock::time_point* storedAt) {
    // The copy happens under the lock so the frame never sees a count whose samples are not in
    // place, nor samples the audio thread is overwriting; the frame then works on its own copy.
    std::lock_guard guard(g_sampleBlock.lock);
    const int32_t count = g_sampleBlock.count;
    std::copy_n(g_sampleBlock.samples.begin(), std::max(count, 0), out.begin());
    if (storedAt != nullptr) {
        *storedAt = g_sampleBlock.storedAt;
    }
    return count;
}

void ClearLatestBlock() {
    std::lock_guard guard(g_sampleBlock.lock);
    g_sampleBlock.count = 0;
}
