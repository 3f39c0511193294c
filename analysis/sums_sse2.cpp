// The SSE2 sums (x86-64's baseline): two doubles or four floats per register, sixteen registers,
// no fused multiply-add.
//
// Too few registers hold a whole group's sums, so a walk runs over EXACT_WINDOW_COLUMNS columns at
// a time, and over a few rows at a time: for each stretch of rows, every window of columns in
// turn, its sums loaded from memory and stored back. The stretch's rows stay in the first-level
// cache for the second and later windows; only the first window's pass reads them from further
// away, and asks for the rows ahead of it.
#ifdef __x86_64__

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "analysis/sum_walks.h"

namespace {

using namespace sum_walks;

// Samples per stretch of the exact sums: 32 rows of 384 bytes at most.
constexpr int32_t STRETCH_SAMPLES = 32;
constexpr int32_t GROUP_WINDOWS = GROUP / WINDOW;

// A window's exact sums, held in double between stretches: lanes 0-1, 2-3, 4-5, 6-7.
struct WindowSums {
    __m128d re[WINDOW / 2];
    __m128d im[WINDOW / 2];
};

// Rounds each lane to float, and back: the sum as the plain loop keeps it.
__attribute__((always_inline)) inline __m128d ToFloat(__m128d sum) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(sum));
}

// The exact sums of windows whose cosines at distance 0 start at starts[w], over samples 0 .. n - 1;
// `fetch(k)` runs at each sample k of the first window's pass. Window w's sums go to re and im from
// w x WINDOW on.
template <typename Fetch>
__attribute__((always_inline)) inline void WalkWindows(const KernelTables& kernels,
                                                       const float* const* starts, int32_t count,
                                                       const int16_t* samples, int32_t n, float* re,
                                                       float* im, Fetch fetch) {
    WindowSums sums[GROUP_WINDOWS];
    for (int32_t w = 0; w < count; ++w) {
        for (int32_t v = 0; v < WINDOW / 2; ++v) {
            sums[w].re[v] = _mm_setzero_pd();
            sums[w].im[v] = _mm_setzero_pd();
        }
    }
    for (int32_t begin = 0; begin < n; begin += STRETCH_SAMPLES) {
        const int32_t end = std::min(n, begin + STRETCH_SAMPLES);
        for (int32_t w = 0; w < count; ++w) {
            WindowSums window = sums[w];
            for (int32_t k = begin; k < end; ++k) {
                if (w == 0) {
                    fetch(k);
                }
                const float* row = starts[w] + static_cast<ptrdiff_t>(kernels.Distance(k)) * STEP;
                const __m128 weight = _mm_set1_ps(kernels.window[static_cast<size_t>(k)]);
                const double sample = samples[k];
                const __m128d x = _mm_set1_pd(sample);
                const __m128d xSine = _mm_set1_pd(k < kernels.Centre() ? -sample : sample);
#pragma GCC unroll 2
                for (int32_t v = 0; v < WINDOW / 4; ++v) {
                    const __m128 c = _mm_mul_ps(weight, _mm_loadu_ps(row + 4 * v));
                    const __m128 s = _mm_mul_ps(weight, _mm_loadu_ps(row + GROUP + 4 * v));
                    __m128d* sumRe = &window.re[2 * v];
                    __m128d* sumIm = &window.im[2 * v];
                    sumRe[0] = ToFloat(_mm_add_pd(sumRe[0], _mm_mul_pd(_mm_cvtps_pd(c), x)));
                    sumRe[1] =
                        ToFloat(_mm_add_pd(sumRe[1], _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(c, c)), x)));
                    sumIm[0] = ToFloat(_mm_add_pd(sumIm[0], _mm_mul_pd(xSine, _mm_cvtps_pd(s))));
                    sumIm[1] =
                        ToFloat(_mm_add_pd(sumIm[1], _mm_mul_pd(xSine, _mm_cvtps_pd(_mm_movehl_ps(s, s)))));
                }
            }
            sums[w] = window;
        }
    }
    for (int32_t w = 0; w < count; ++w) {
        for (int32_t v = 0; v < WINDOW / 4; ++v) {
            _mm_storeu_ps(re + w * WINDOW + 4 * v, _mm_movelh_ps(_mm_cvtpd_ps(sums[w].re[2 * v]),
                                                                 _mm_cvtpd_ps(sums[w].re[2 * v + 1])));
            _mm_storeu_ps(im + w * WINDOW + 4 * v, _mm_movelh_ps(_mm_cvtpd_ps(sums[w].im[2 * v]),
                                                                 _mm_cvtpd_ps(sums[w].im[2 * v + 1])));
        }
    }
}

void SumGroup(const KernelTables& kernels, int32_t firstColumn, const int16_t* samples, int32_t n, float* re,
              float* im) {
    const float* group = kernels.Group(firstColumn);
    const float* starts[GROUP_WINDOWS];
    for (int32_t w = 0; w < GROUP_WINDOWS; ++w) {
        starts[w] = group + w * WINDOW;
    }
    WalkWindows(
        kernels, starts, GROUP_WINDOWS, samples, n, re,
        im, [&](int32_t k) __attribute__((always_inline)) { FetchAhead(kernels, firstColumn, group, k); });
}

void SumWindows(const KernelTables& kernels, const int32_t* firstColumns, int32_t count,
                const int16_t* samples, int32_t n, float* re, float* im) {
    const WindowRows rows(kernels, firstColumns, count);
    WalkWindows(
        kernels, rows.start, count, samples, n, re,
        im, [&](int32_t k) __attribute__((always_inline)) { FetchWindowsAhead(kernels, rows, count, k); });
}

// The fast sums read the halves rather than the minors: without a fused multiply-add and with
// four lanes a register, recovering the other value of a pair (a multiplication, a subtraction,
// a square root and the flags' selections) costs more than reading it.
// A window's fast sums between stretches.
struct FastWindowSums {
    __m128 reBefore[WINDOW / 4];
    __m128 reAfter[WINDOW / 4];
    __m128 imBefore[WINDOW / 4];
    __m128 imAfter[WINDOW / 4];
    __m128 reMagnitudes[WINDOW / 4];
    __m128 imMagnitudes[WINDOW / 4];
};

__attribute__((always_inline)) inline __m128 Magnitude(__m128 value) {
    return _mm_andnot_ps(_mm_set1_ps(-0.0f), value);
}

// Stretches of CHUNK rows, the magnitudes noted at the end of each.
void FastSums(const KernelTables& kernels, int32_t firstColumn, const float* before, const float* after,
              FastGroupSums& sums) {
    FastWindowSums windows[GROUP_WINDOWS];
    for (FastWindowSums& window : windows) {
        for (int32_t v = 0; v < WINDOW / 4; ++v) {
            window.reBefore[v] = window.reAfter[v] = window.imBefore[v] = window.imAfter[v] =
                _mm_setzero_ps();
            window.reMagnitudes[v] = window.imMagnitudes[v] = _mm_setzero_ps();
        }
    }
    const float* group = kernels.Group(firstColumn);
    const int32_t last = kernels.HalfLength() - 1;
    for (int32_t chunkEnd = last; chunkEnd >= 0; chunkEnd -= CHUNK) {
        const int32_t chunkStart = std::max(chunkEnd - CHUNK, -1);
        for (int32_t w = 0; w < GROUP_WINDOWS; ++w) {
            FastWindowSums window = windows[w];
            for (int32_t d = chunkEnd; d > chunkStart; --d) {
                FetchHalvesLineAhead(kernels, firstColumn, d, w);
                const float* row = group + static_cast<ptrdiff_t>(d) * STEP + w * WINDOW;
                const __m128 xBefore = _mm_set1_ps(before[d]);
                const __m128 xAfter = _mm_set1_ps(after[d]);
#pragma GCC unroll 2
                for (int32_t v = 0; v < WINDOW / 4; ++v) {
                    const __m128 cosine = _mm_loadu_ps(row + 4 * v);
                    const __m128 sine = _mm_loadu_ps(row + GROUP + 4 * v);
                    window.reBefore[v] = _mm_add_ps(window.reBefore[v], _mm_mul_ps(cosine, xBefore));
                    window.reAfter[v] = _mm_add_ps(window.reAfter[v], _mm_mul_ps(cosine, xAfter));
                    window.imBefore[v] = _mm_sub_ps(window.imBefore[v], _mm_mul_ps(sine, xBefore));
                    window.imAfter[v] = _mm_add_ps(window.imAfter[v], _mm_mul_ps(sine, xAfter));
                }
            }
#pragma GCC unroll 2
            for (int32_t v = 0; v < WINDOW / 4; ++v) {
                window.reMagnitudes[v] =
                    _mm_add_ps(window.reMagnitudes[v],
                               _mm_add_ps(Magnitude(window.reBefore[v]), Magnitude(window.reAfter[v])));
                window.imMagnitudes[v] =
                    _mm_add_ps(window.imMagnitudes[v],
                               _mm_add_ps(Magnitude(window.imBefore[v]), Magnitude(window.imAfter[v])));
            }
            windows[w] = window;
        }
    }
    for (int32_t w = 0; w < GROUP_WINDOWS; ++w) {
        for (int32_t v = 0; v < WINDOW / 4; ++v) {
            const int32_t lane = w * WINDOW + 4 * v;
            _mm_storeu_ps(sums.re + lane, _mm_add_ps(windows[w].reBefore[v], windows[w].reAfter[v]));
            _mm_storeu_ps(sums.im + lane, _mm_add_ps(windows[w].imBefore[v], windows[w].imAfter[v]));
            _mm_storeu_ps(sums.reChunkMagnitudes + lane, windows[w].reMagnitudes[v]);
            _mm_storeu_ps(sums.imChunkMagnitudes + lane, windows[w].imMagnitudes[v]);
        }
    }
}

static_assert(GROUP % WINDOW == 0 && WINDOW % 4 == 0,
              "the windows must tile a group, the registers a window");
static_assert(GROUP_WINDOWS >= EXACT_WINDOWS, "a walk holds a group's windows");

// What the walks cost, in units of one group's exact sums (see KernelSumFunctions), from bench/'s
// BM_PathWalk/sse2 (480 x 2205 tables flushed from the caches before each repetition; medians of 10
// interleaved repetitions, two runs) on a 2-core AMD EPYC virtual machine with AVX-512, shared with
// other work: the fast sums 199 and 228 us, the exact sums of every group 743 and 793 us, of every
// column by windows 748 and 763 us.
constexpr double FAST_GROUP_COST = 0.28;
constexpr double WINDOW_COST = 0.16;

}  // namespace

KernelSumFunctions Sse2Sums() {
    return {SumGroup, SumWindows, FastSums, FAST_GROUP_COST, WINDOW_COST};
}

#endif
