// Test support for the analysis, display and save tests: blocks of noise and of a tone.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "capture/capture.h"

// `length` samples drawn evenly from [low, high], the same for the same seed.
inline std::vector<int16_t> NoiseBlock(uint32_t seed, int32_t low, int32_t high, int32_t length) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> value(low, high);
    std::vector<int16_t> block(static_cast<size_t>(length));
    for (int16_t& sample : block) {
        sample = static_cast<int16_t>(value(random));
    }
    return block;
}

// One block of a sine of `frequencyHz` and `amplitude` at 44 100 Hz, from phase 0.
inline std::vector<int16_t> ToneBlock(double frequencyHz, double amplitude) {
    std::vector<int16_t> block(CAPTURE_BUFFER_SAMPLES);
    for (size_t k = 0; k < block.size(); ++k) {
        block[k] =
            static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * frequencyHz * k / 44100.0)));
    }
    return block;
}
