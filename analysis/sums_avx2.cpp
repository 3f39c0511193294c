// The AVX2 sums (x86-64 with AVX2 and FMA): four doubles or eight floats per register, sixteen
// registers.
#ifdef __x86_64__

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "analysis/sum_walks.h"

namespace {

using namespace sum_walks;

// One step of the exact sums for VECTORS registers of four lanes, register v's cosines at
// cosines[v]. The loops over a group's vectors are unrolled by request: left as loops, GCC keeps
// the sums in memory, a store and a reload in every sum's chain.
template <int32_t VECTORS>
__attribute__((target("avx2,fma"), always_inline)) inline void Step(const float* const* cosines, __m128 w,
                                                                    __m256d x, __m256d xSine, __m256d* sumRe,
                                                                    __m256d* sumIm) {
#pragma GCC unroll 8
    for (int32_t v = 0; v < VECTORS; ++v) {
        const __m256d c = _mm256_cvtps_pd(_mm_mul_ps(w, _mm_loadu_ps(cosines[v])));
        const __m256d s = _mm256_cvtps_pd(_mm_mul_ps(w, _mm_loadu_ps(cosines[v] + GROUP)));
        sumRe[v] = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_fmadd_pd(c, x, sumRe[v])));
        sumIm[v] = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_fmadd_pd(xSine, s, sumIm[v])));
    }
}

// Walks samples 0 .. n - 1 with VECTORS registers of four lanes, `cosinesAt(k, cosines)` naming
// each register's cosines at sample k; stores the sums to re and im.
template <int32_t VECTORS, typename CosinesAt>
__attribute__((target("avx2,fma"), always_inline)) inline void Walk(const KernelTables& kernels,
                                                                    const int16_t* samples, int32_t n,
                                                                    CosinesAt cosinesAt, float* re,
                                                                    float* im) {
    __m256d sumRe[VECTORS];
    __m256d sumIm[VECTORS];
    for (int32_t v = 0; v < VECTORS; ++v) {
        sumRe[v] = _mm256_setzero_pd();
        sumIm[v] = _mm256_setzero_pd();
    }
    for (int32_t k = 0; k < n; ++k) {
        const double sample = samples[k];
        const float* cosines[VECTORS];
        cosinesAt(k, cosines);
        Step<VECTORS>(cosines, _mm_set1_ps(kernels.window[static_cast<size_t>(k)]), _mm256_set1_pd(sample),
                      _mm256_set1_pd(k < kernels.Centre() ? -sample : sample), sumRe, sumIm);
    }
    for (int32_t v = 0; v < VECTORS; ++v) {
        _mm_storeu_ps(re + 4 * v, _mm256_cvtpd_ps(sumRe[v]));
        _mm_storeu_ps(im + 4 * v, _mm256_cvtpd_ps(sumIm[v]));
    }
}

// The group runs in two halves of six vectors.
__attribute__((target("avx2,fma"))) void SumGroup(const KernelTables& kernels, int32_t firstColumn,
                                                  const int16_t* samples, int32_t n, float* re, float* im) {
    constexpr int32_t VECTORS = 6;
    const float* group = kernels.Group(firstColumn);
    for (int32_t first = 0; first < GROUP; first += VECTORS * 4) {
        const auto cosinesAt = [&](int32_t k, const float** cosines) __attribute__((always_inline)) {
            FetchAhead(kernels, firstColumn, group, k);
            const float* row = group + static_cast<ptrdiff_t>(kernels.Distance(k)) * STEP + first;
#pragma GCC unroll 8
            for (int32_t v = 0; v < VECTORS; ++v) {
                cosines[v] = row + 4 * v;
            }
        };
        Walk<VECTORS>(kernels, samples, n, cosinesAt, re + first, im + first);
    }
}

template <int32_t WINDOWS>
__attribute__((target("avx2,fma"))) void SumWindowsOf(const KernelTables& kernels,
                                                      const int32_t* firstColumns, const int16_t* samples,
                                                      int32_t n, float* re, float* im) {
    constexpr int32_t PER_WINDOW = WINDOW / 4;
    const WindowRows rows(kernels, firstColumns, WINDOWS);
    const auto cosinesAt = [&](int32_t k, const float** cosines) __attribute__((always_inline)) {
        FetchWindowsAhead(kernels, rows, WINDOWS, k);
#pragma GCC unroll 8
        for (int32_t w = 0; w < WINDOWS; ++w) {
            for (int32_t v = 0; v < PER_WINDOW; ++v) {
                cosines[w * PER_WINDOW + v] = rows.Row(w, kernels.Distance(k)) + 4 * v;
            }
        }
    };
    Walk<WINDOWS * PER_WINDOW>(kernels, samples, n, cosinesAt, re, im);
}

// A walk of 1 .. EXACT_WINDOWS windows, one instantiation per count so that its sums stay in
// registers.
void SumWindows(const KernelTables& kernels, const int32_t* firstColumns, int32_t count,
                const int16_t* samples, int32_t n, float* re, float* im) {
    using WindowWalk = void (*)(const KernelTables&, const int32_t*, const int16_t*, int32_t, float*, float*);
    constexpr WindowWalk WALKS[] = {SumWindowsOf<1>, SumWindowsOf<2>, SumWindowsOf<3>, SumWindowsOf<4>};
    WALKS[count - 1](kernels, firstColumns, samples, n, re, im);
}

// The low eight of `bits` spread one to a lane, all ones where set; `laneBits` holds 1, 2, .. 128.
__attribute__((target("avx2"), always_inline)) inline __m256 LaneFlags(int32_t bits, __m256i laneBits) {
    const __m256i spread = _mm256_and_si256(_mm256_set1_epi32(bits & 0xff), laneBits);
    return _mm256_castsi256_ps(_mm256_cmpeq_epi32(spread, laneBits));
}

// The fast sums from the minors: the group runs in six walks of eight columns, the second and
// later ones over rows the first brought into the caches.
__attribute__((target("avx2,fma"))) void FastSums(const KernelTables& kernels, int32_t firstColumn,
                                                  const float* before, const float* after,
                                                  FastGroupSums& sums) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256i laneBits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const int32_t last = kernels.HalfLength() - 1;
    for (int32_t first = 0; first < GROUP; first += 8) {
        __m256 reBefore = _mm256_setzero_ps();
        __m256 reAfter = _mm256_setzero_ps();
        __m256 imBefore = _mm256_setzero_ps();
        __m256 imAfter = _mm256_setzero_ps();
        __m256 reMagnitudes = _mm256_setzero_ps();
        __m256 imMagnitudes = _mm256_setzero_ps();
        for (int32_t d = last; d >= 0; --d) {
            if (first == 0) {
                FetchMinorsAhead(kernels, firstColumn, d);
            }
            const uint16_t* flags = &kernels.minorFlags[kernels.FlagIndex(firstColumn, d)];
            const __m256 minor = _mm256_loadu_ps(&kernels.minors[kernels.MinorIndex(firstColumn, d)] + first);
            const __m256 negative = _mm256_and_ps(
                LaneFlags(flags[MINOR_FLAG_WORDS / 2 + first / 16] >> (first % 16), laneBits), signBit);
            const __m256 major = _mm256_xor_ps(_mm256_sqrt_ps(_mm256_fnmadd_ps(minor, minor, one)), negative);
            const __m256 cosineIsMinor = LaneFlags(flags[first / 16] >> (first % 16), laneBits);
            const __m256 cosine = _mm256_blendv_ps(major, minor, cosineIsMinor);
            const __m256 sine = _mm256_blendv_ps(minor, major, cosineIsMinor);
            const __m256 xBefore = _mm256_broadcast_ss(&before[d]);
            const __m256 xAfter = _mm256_broadcast_ss(&after[d]);
            reBefore = _mm256_fmadd_ps(cosine, xBefore, reBefore);
            reAfter = _mm256_fmadd_ps(cosine, xAfter, reAfter);
            imBefore = _mm256_fnmadd_ps(sine, xBefore, imBefore);
            imAfter = _mm256_fmadd_ps(sine, xAfter, imAfter);
            if (ChunkEnds(last, d)) {
                reMagnitudes = _mm256_add_ps(reMagnitudes, _mm256_add_ps(_mm256_andnot_ps(signBit, reBefore),
                                                                         _mm256_andnot_ps(signBit, reAfter)));
                imMagnitudes = _mm256_add_ps(imMagnitudes, _mm256_add_ps(_mm256_andnot_ps(signBit, imBefore),
                                                                         _mm256_andnot_ps(signBit, imAfter)));
            }
        }
        _mm256_storeu_ps(sums.re + first, _mm256_add_ps(reBefore, reAfter));
        _mm256_storeu_ps(sums.im + first, _mm256_add_ps(imBefore, imAfter));
        _mm256_storeu_ps(sums.reChunkMagnitudes + first, reMagnitudes);
        _mm256_storeu_ps(sums.imChunkMagnitudes + first, imMagnitudes);
    }
}

static_assert(GROUP % 24 == 0 && GROUP % 16 == 0, "the halves' walks and the flag words must tile a group");
static_assert(WINDOW % 4 == 0, "the registers must tile a window");

// What the walks cost, in units of one group's exact sums (see KernelSumFunctions), from bench/'s
// BM_PathWalk/avx2 (480 x 2205 tables flushed from the caches before each repetition; medians of 10
// interleaved repetitions, two runs) on a 2-core AMD EPYC virtual machine with AVX-512, shared with
// other work: the fast sums 216 and 231 us, the exact sums of every group 490 and 514 us, of every
// column by windows 460 and 480 us.
constexpr double FAST_GROUP_COST = 0.44;
constexpr double WINDOW_COST = 0.156;

}  // namespace

KernelSumFunctions Avx2Sums() {
    return {SumGroup, SumWindows, FastSums, FAST_GROUP_COST, WINDOW_COST};
}

#endif
