// Test support for the analysis tests: blocks of noise.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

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
