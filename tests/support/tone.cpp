// The test tone, apart from the feeder so that the Windows build's tests can compute it too.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tests/support/tone_feeder.h"

std::vector<int16_t> MakeTone(double frequencyHz, int16_t amplitude, int32_t sampleCount) {
    std::vector<int16_t> tone(static_cast<size_t>(std::max(sampleCount, 0)));
    for (size_t n = 0; n < tone.size(); ++n) {
        const double phase = 2.0 * std::numbers::pi * frequencyHz * static_cast<double>(n) / FEEDER_RATE_HZ;
        tone[n] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
    }
    return tone;
}
