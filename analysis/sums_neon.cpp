// The NEON sums (64-bit ARM, where NEON and its fused multiply-add are always there): two doubles
// or four floats per register, thirty-two registers.
//
// Like the SSE2 walks, a walk runs over EXACT_WINDOW_COLUMNS columns at a time and over a few rows
// at a time, so that the second and later windows find a stretch's rows in the first-level cache.
#ifdef __aarch64__

#include <arm_neon.h>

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
    float64x2_t re[WINDOW / 2];
    float64x2_t im[WINDOW / 2];
};

// Rounds each lane to float, and back: the sum as the plain loop keeps it.
__attribute__((always_inline)) inline float64x2_t ToFloat(float64x2_t sum) {
    return vcvt_f64_f32(vcvt_f32_f64(sum));
}

// The exact sums of windows whose cosines at distance 0 start at starts[w], over samples 0 .. n - 1;
// `fetch(k)` runs at each sample k of the first window's pass. Window w's sums go to re and im from
// w x WINDOW on. The fused multiply-add rounds the sum of the previous sum and the exact product
// once, to double, as an addition of the product would.
template <typename Fetch>
__attribute__((always_inline)) inline void WalkWindows(const KernelTables& kernels,
                                                       const float* const* starts, int32_t count,
                                                       const int16_t* samples, int32_t n, float* re,
                                                       float* im, Fetch fetch) {
    WindowSums sums[GROUP_WINDOWS];
    for (int32_t w = 0; w < count; ++w) {
        for (int32_t v = 0; v < WINDOW / 2; ++v) {
            sums[w].re[v] = vdupq_n_f64(0.0);
            sums[w].im[v] = vdupq_n_f64(0.0);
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
                const float32x4_t weight = vdupq_n_f32(kernels.window[static_cast<size_t>(k)]);
                const double sample = samples[k];
                const float64x2_t x = vdupq_n_f64(sample);
                const float64x2_t xSine = vdupq_n_f64(k < kernels.Centre() ? -sample : sample);
#pragma GCC unroll 2
                for (int32_t v = 0; v < WINDOW / 4; ++v) {
                    const float32x4_t c = vmulq_f32(weight, vld1q_f32(row + 4 * v));
                    const float32x4_t s = vmulq_f32(weight, vld1q_f32(row + GROUP + 4 * v));
                    float64x2_t* sumRe = &window.re[2 * v];
                    float64x2_t* sumIm = &window.im[2 * v];
                    sumRe[0] = ToFloat(vfmaq_f64(sumRe[0], vcvt_f64_f32(vget_low_f32(c)), x));
                    sumRe[1] = ToFloat(vfmaq_f64(sumRe[1], vcvt_high_f64_f32(c), x));
                    sumIm[0] = ToFloat(vfmaq_f64(sumIm[0], xSine, vcvt_f64_f32(vget_low_f32(s))));
                    sumIm[1] = ToFloat(vfmaq_f64(sumIm[1], xSine, vcvt_high_f64_f32(s)));
                }
            }
            sums[w] = window;
        }
    }
    for (int32_t w = 0; w < count; ++w) {
        for (int32_t v = 0; v < WINDOW / 4; ++v) {
            vst1q_f32(re + w * WINDOW + 4 * v,
                      vcvt_high_f32_f64(vcvt_f32_f64(sums[w].re[2 * v]), sums[w].re[2 * v + 1]));
            vst1q_f32(im + w * WINDOW + 4 * v,
                      vcvt_high_f32_f64(vcvt_f32_f64(sums[w].im[2 * v]), sums[w].im[2 * v + 1]));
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

// The low four of `bits` spread one to a lane, all ones where set.
__attribute__((always_inline)) inline uint32x4_t LaneFlags(uint32_t bits) {
    const uint32x4_t laneBits = {1, 2, 4, 8};
    return vtstq_u32(vdupq_n_u32(bits), laneBits);
}

// A window's fast sums between stretches.
struct FastWindowSums {
    float32x4_t reBefore[WINDOW / 4];
    float32x4_t reAfter[WINDOW / 4];
    float32x4_t imBefore[WINDOW / 4];
    float32x4_t imAfter[WINDOW / 4];
    float32x4_t reMagnitudes[WINDOW / 4];
    float32x4_t imMagnitudes[WINDOW / 4];
};

// The fast sums from the minors, the other value of each pair recovered as sqrt(1 - minor^2)
// (one fused multiply-subtract and a square root) with its flagged sign; stretches of CHUNK rows,
// the magnitudes noted at the end of each.
void FastSums(const KernelTables& kernels, int32_t firstColumn, const float* before, const float* after,
              FastGroupSums& sums) {
    FastWindowSums windows[GROUP_WINDOWS];
    for (FastWindowSums& window : windows) {
        for (int32_t v = 0; v < WINDOW / 4; ++v) {
            window.reBefore[v] = window.reAfter[v] = window.imBefore[v] = window.imAfter[v] =
                vdupq_n_f32(0.0f);
            window.reMagnitudes[v] = window.imMagnitudes[v] = vdupq_n_f32(0.0f);
        }
    }
    const float32x4_t one = vdupq_n_f32(1.0f);
    const uint32x4_t signBit = vdupq_n_u32(0x80000000u);
    const int32_t last = kernels.HalfLength() - 1;
    for (int32_t chunkEnd = last; chunkEnd >= 0; chunkEnd -= CHUNK) {
        const int32_t chunkStart = std::max(chunkEnd - CHUNK, -1);
        for (int32_t w = 0; w < GROUP_WINDOWS; ++w) {
            FastWindowSums window = windows[w];
            for (int32_t d = chunkEnd; d > chunkStart; --d) {
                FetchMinorsLineAhead(kernels, firstColumn, d, w);
                const float* minors = &kernels.minors[kernels.MinorIndex(firstColumn, d)] + w * WINDOW;
                const uint16_t* flags = &kernels.minorFlags[kernels.FlagIndex(firstColumn, d)];
                const float32x4_t xBefore = vdupq_n_f32(before[d]);
                const float32x4_t xAfter = vdupq_n_f32(after[d]);
#pragma GCC unroll 2
                for (int32_t v = 0; v < WINDOW / 4; ++v) {
                    const int32_t lane = w * WINDOW + 4 * v;
                    const uint32_t shift = static_cast<uint32_t>(lane % 16);
                    const float32x4_t minor = vld1q_f32(minors + 4 * v);
                    const uint32x4_t negative =
                        vandq_u32(LaneFlags(flags[MINOR_FLAG_WORDS / 2 + lane / 16] >> shift), signBit);
                    const float32x4_t major = vreinterpretq_f32_u32(
                        veorq_u32(vreinterpretq_u32_f32(vsqrtq_f32(vfmsq_f32(one, minor, minor))), negative));
                    const uint32x4_t cosineIsMinor = LaneFlags(flags[lane / 16] >> shift);
                    const float32x4_t cosine = vbslq_f32(cosineIsMinor, minor, major);
                    const float32x4_t sine = vbslq_f32(cosineIsMinor, major, minor);
                    window.reBefore[v] = vfmaq_f32(window.reBefore[v], cosine, xBefore);
                    window.reAfter[v] = vfmaq_f32(window.reAfter[v], cosine, xAfter);
                    window.imBefore[v] = vfmsq_f32(window.imBefore[v], sine, xBefore);
                    window.imAfter[v] = vfmaq_f32(window.imAfter[v], sine, xAfter);
                }
            }
#pragma GCC unroll 2
            for (int32_t v = 0; v < WINDOW / 4; ++v) {
                window.reMagnitudes[v] =
                    vaddq_f32(window.reMagnitudes[v],
                              vaddq_f32(vabsq_f32(window.reBefore[v]), vabsq_f32(window.reAfter[v])));
                window.imMagnitudes[v] =
                    vaddq_f32(window.imMagnitudes[v],
                              vaddq_f32(vabsq_f32(window.imBefore[v]), vabsq_f32(window.imAfter[v])));
            }
            windows[w] = window;
        }
    }
    for (int32_t w = 0; w < GROUP_WINDOWS; ++w) {
        for (int32_t v = 0; v < WINDOW / 4; ++v) {
            const int32_t lane = w * WINDOW + 4 * v;
            vst1q_f32(sums.re + lane, vaddq_f32(windows[w].reBefore[v], windows[w].reAfter[v]));
            vst1q_f32(sums.im + lane, vaddq_f32(windows[w].imBefore[v], windows[w].imAfter[v]));
            vst1q_f32(sums.reChunkMagnitudes + lane, windows[w].reMagnitudes[v]);
            vst1q_f32(sums.imChunkMagnitudes + lane, windows[w].imMagnitudes[v]);
        }
    }
}

static_assert(GROUP % WINDOW == 0 && WINDOW % 4 == 0 && 16 % 4 == 0,
              "the windows must tile a group, the registers a window and a flag word");
static_assert(GROUP_WINDOWS >= EXACT_WINDOWS, "a walk holds a group's windows");

// What the walks cost, in units of one group's exact sums (see KernelSumFunctions). Not measured:
// no 64-bit ARM machine has run them, only an emulator, whose times say nothing of a processor's.
// The SSE2 walks, four lanes a register as here, stand in for the exact sums' windows; the fast
// sums, which recover each pair from its minor, are taken at 0.5, above the SSE2 ones (0.28, from
// the halves) and on the side that sends a frame of alike levels to the exact sums sooner. A frame
// is exact whatever these are: they steer only what it costs.
constexpr double FAST_GROUP_COST = 0.5;
constexpr double WINDOW_COST = 0.16;

}  // namespace

KernelSumFunctions NeonSums() {
    return {SumGroup, SumWindows, FastSums, FAST_GROUP_COST, WINDOW_COST};
}

#endif
