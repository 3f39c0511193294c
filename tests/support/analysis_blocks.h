// Test support for the analysis tests: blocks of noise, and the kernel sums' paths by name.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "analysis/internal.h"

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

// The path's name, for test names and failure messages.
inline std::string KernelSumPathName(KernelSumPath path) {
    switch (path) {
        case KernelSumPath::AVX512:
            return "Avx512";
        case KernelSumPath::AVX2:
            return "Avx2";
        case KernelSumPath::PORTABLE:
            break;
    }
    return "Portable";
}
