// The portable sums: plain C++ for any processor, which the compiler spreads over the vector
// registers it has.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "analysis/sum_walks.h"

namespace {

using namespace sum_walks;

// One step of the exact sums of `lanes` neighbouring columns whose cosines at this distance start
// at `cosine` (their sines GROUP floats later), lane by lane.
inline void Step(const float* cosine, int32_t lanes, float w, double x, double xSine, float* sumRe,
                 float* sumIm) {
    for (int32_t lane = 0; lane < lanes; ++lane) {
        sumRe[lane] =
            static_cast<float>(static_cast<double>(sumRe[lane]) + static_cast<double>(w * cosine[lane]) * x);
        sumIm[lane] = static_cast<float>(static_cast<double>(sumIm[lane]) +
                                         xSine * static_cast<double>(w * cosine[GROUP + lane]));
    }
}

void SumGroup(const KernelTables& kernels, int32_t firstColumn, const int16_t* samples, int32_t n, float* re,
              float* im) {
    const float* group = kernels.Group(firstColumn);
    float sumRe[GROUP] = {};
    float sumIm[GROUP] = {};
    for (int32_t k = 0; k < n; ++k) {
        const double x = samples[k];
        FetchAhead(kernels, firstColumn, group, k);
        Step(group + static_cast<ptrdiff_t>(kernels.Distance(k)) * STEP, GROUP,
             kernels.window[static_cast<size_t>(k)], x, k < kernels.Centre() ? -x : x, sumRe, sumIm);
    }
    std::copy(sumRe, sumRe + GROUP, re);
    std::copy(sumIm, sumIm + GROUP, im);
}

void SumWindows(const KernelTables& kernels, const int32_t* firstColumns, int32_t count,
                const int16_t* samples, int32_t n, float* re, float* im) {
    const WindowRows rows(kernels, firstColumns, count);
    float sumRe[EXACT_WINDOWS * WINDOW] = {};
    float sumIm[EXACT_WINDOWS * WINDOW] = {};
    for (int32_t k = 0; k < n; ++k) {
        const double x = samples[k];
        FetchWindowsAhead(kernels, rows, count, k);
        for (int32_t w = 0; w < count; ++w) {
            Step(rows.Row(w, kernels.Distance(k)), WINDOW, kernels.window[static_cast<size_t>(k)], x,
                 k < kernels.Centre() ? -x : x, sumRe + w * WINDOW, sumIm + w * WINDOW);
        }
    }
    std::copy(sumRe, sumRe + count * WINDOW, re);
    std::copy(sumIm, sumIm + count * WINDOW, im);
}

// The fast sums read the halves, as the SSE2 ones do, in plain loops over a window of neighbouring
// columns that the compiler can keep in vector registers: stretches of CHUNK rows, each window in
// turn, its sums loaded from memory and stored back, the magnitudes noted at the end of each.
struct FastWindowSums {
    float reBefore[WINDOW];
    float reAfter[WINDOW];
    float imBefore[WINDOW];
    float imAfter[WINDOW];
    float reMagnitudes[WINDOW];
    float imMagnitudes[WINDOW];
};

void FastSums(const KernelTables& kernels, int32_t firstColumn, const float* before, const float* after,
              FastGroupSums& sums) {
    FastWindowSums windows[GROUP / WINDOW] = {};
    const float* group = kernels.Group(firstColumn);
    const int32_t last = kernels.HalfLength() - 1;
    for (int32_t chunkEnd = last; chunkEnd >= 0; chunkEnd -= CHUNK) {
        const int32_t chunkStart = std::max(chunkEnd - CHUNK, -1);
        for (int32_t w = 0; w < GROUP / WINDOW; ++w) {
            FastWindowSums window = windows[w];
            for (int32_t d = chunkEnd; d > chunkStart; --d) {
                FetchHalvesLineAhead(kernels, firstColumn, d, w);
                const float* cosine = group + static_cast<ptrdiff_t>(d) * STEP + w * WINDOW;
                const float* sine = cosine + GROUP;
                const float xBefore = before[d];
                const float xAfter = after[d];
                for (int32_t lane = 0; lane < WINDOW; ++lane) {
                    window.reBefore[lane] += cosine[lane] * xBefore;
                    window.reAfter[lane] += cosine[lane] * xAfter;
                    window.imBefore[lane] -= sine[lane] * xBefore;
                    window.imAfter[lane] += sine[lane] * xAfter;
                }
            }
            for (int32_t lane = 0; lane < WINDOW; ++lane) {
                window.reMagnitudes[lane] += std::abs(window.reBefore[lane]) + std::abs(window.reAfter[lane]);
                window.imMagnitudes[lane] += std::abs(window.imBefore[lane]) + std::abs(window.imAfter[lane]);
            }
            windows[w] = window;
        }
    }
    for (int32_t w = 0; w < GROUP / WINDOW; ++w) {
        for (int32_t lane = 0; lane < WINDOW; ++lane) {
            const FastWindowSums& window = windows[w];
            sums.re[w * WINDOW + lane] = window.reBefore[lane] + window.reAfter[lane];
            sums.im[w * WINDOW + lane] = window.imBefore[lane] + window.imAfter[lane];
            sums.reChunkMagnitudes[w * WINDOW + lane] = window.reMagnitudes[lane];
            sums.imChunkMagnitudes[w * WINDOW + lane] = window.imMagnitudes[lane];
        }
    }
}

// What the walks cost, in units of one group's exact sums (see KernelSumFunctions), from bench/'s
// BM_PathWalk/portable (480 x 2205 tables flushed from the caches before each repetition; medians
// of 10 interleaved repetitions, two runs) on a 2-core AMD EPYC virtual machine with AVX-512,
// shared with other work: the fast sums 340 and 345 us, the exact sums of every group 707 and 713
// us, of every column by windows 1447 and 1625 us.
constexpr double FAST_GROUP_COST = 0.48;
constexpr double WINDOW_COST = 0.36;

}  // namespace

KernelSumFunctions PortableSums() {
    return {SumGroup, SumWindows, FastSums, FAST_GROUP_COST, WINDOW_COST};
}
