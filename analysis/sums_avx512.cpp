// The AVX-512 sums (x86-64 with AVX-512F and FMA): eight doubles or sixteen floats per register,
// thirty-two registers.
#ifdef __x86_64__

// GCC 12's AVX-512 headers trip its own uninitialised-variable warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "analysis/sum_walks.h"

namespace {

using namespace sum_walks;

// One step of the exact sums for VECTORS registers of eight lanes, register v's cosines at
// cosines[v].
template <int32_t VECTORS>
__attribute__((target("avx512f"), always_inline)) inline void Step(const float* const* cosines, __m256 w,
                                                                   __m512d x, __m512d xSine, __m512d* sumRe,
                                                                   __m512d* sumIm) {
#pragma GCC unroll 8
    for (int32_t v = 0; v < VECTORS; ++v) {
        const __m512d c = _mm512_cvtps_pd(_mm256_mul_ps(w, _mm256_loadu_ps(cosines[v])));
        const __m512d s = _mm512_cvtps_pd(_mm256_mul_ps(w, _mm256_loadu_ps(cosines[v] + GROUP)));
        sumRe[v] = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_fmadd_pd(c, x, sumRe[v])));
        sumIm[v] = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_fmadd_pd(xSine, s, sumIm[v])));
    }
}

template <int32_t VECTORS, typename CosinesAt>
__attribute__((target("avx512f"), always_inline)) inline void Walk(const KernelTables& kernels,
                                                                   const int16_t* samples, int32_t n,
                                                                   CosinesAt cosinesAt, float* re,
                                                                   float* im) {
    __m512d sumRe[VECTORS];
    __m512d sumIm[VECTORS];
    for (int32_t v = 0; v < VECTORS; ++v) {
        sumRe[v] = _mm512_setzero_pd();
        sumIm[v] = _mm512_setzero_pd();
    }
    for (int32_t k = 0; k < n; ++k) {
        const double sample = samples[k];
        const float* cosines[VECTORS];
        cosinesAt(k, cosines);
        Step<VECTORS>(cosines, _mm256_set1_ps(kernels.window[static_cast<size_t>(k)]), _mm512_set1_pd(sample),
                      _mm512_set1_pd(k < kernels.Centre() ? -sample : sample), sumRe, sumIm);
    }
    for (int32_t v = 0; v < VECTORS; ++v) {
        _mm256_storeu_ps(re + 8 * v, _mm512_cvtpd_ps(sumRe[v]));
        _mm256_storeu_ps(im + 8 * v, _mm512_cvtpd_ps(sumIm[v]));
    }
}

// The whole group in one pass, twelve independent sums.
__attribute__((target("avx512f"))) void SumGroup(const KernelTables& kernels, int32_t firstColumn,
                                                 const int16_t* samples, int32_t n, float* re, float* im) {
    constexpr int32_t VECTORS = GROUP / 8;
    const float* group = kernels.Group(firstColumn);
    const auto cosinesAt = [&](int32_t k, const float** cosines) __attribute__((always_inline)) {
        FetchAhead(kernels, firstColumn, group, k);
        const float* row = group + static_cast<ptrdiff_t>(kernels.Distance(k)) * STEP;
#pragma GCC unroll 8
        for (int32_t v = 0; v < VECTORS; ++v) {
            cosines[v] = row + 8 * v;
        }
    };
    Walk<VECTORS>(kernels, samples, n, cosinesAt, re, im);
}

// A walk over one window is bound by each sum's chain of a double fused multiply-add and two
// conversions, a dozen cycles and more a step. A float fused multiply-add, rounding the exact sum
// once, gives the same float unless the double rounding lands on a halfway point between two
// floats, which is rare. So a one-window walk carries that shorter chain, and beside it, off the
// chain, takes every step the exact way from the same previous sum and compares: if no step of
// any lane differs, the float chain's sums are the exact ones; else the walk runs again the exact
// way. With more windows the conversions, not the chains, bound the walk, and the check would
// only add to them.
template <int32_t VECTORS, typename CosinesAt>
__attribute__((target("avx512f,fma"), always_inline)) inline bool CheckedWalk(const KernelTables& kernels,
                                                                              const int16_t* samples,
                                                                              int32_t n, CosinesAt cosinesAt,
                                                                              float* re, float* im) {
    __m256 sumRe[VECTORS];
    __m256 sumIm[VECTORS];
    __m256i differs = _mm256_setzero_si256();
    for (int32_t v = 0; v < VECTORS; ++v) {
        sumRe[v] = _mm256_setzero_ps();
        sumIm[v] = _mm256_setzero_ps();
    }
    for (int32_t k = 0; k < n; ++k) {
        const float sample = samples[k];
        const float sampleSine = k < kernels.Centre() ? -sample : sample;
        const __m256 w = _mm256_set1_ps(kernels.window[static_cast<size_t>(k)]);
        const float* cosines[VECTORS];
        cosinesAt(k, cosines);
#pragma GCC unroll 8
        for (int32_t v = 0; v < VECTORS; ++v) {
            const __m256 c = _mm256_mul_ps(w, _mm256_loadu_ps(cosines[v]));
            const __m256 s = _mm256_mul_ps(w, _mm256_loadu_ps(cosines[v] + GROUP));
            const __m256 nextRe = _mm256_fmadd_ps(c, _mm256_set1_ps(sample), sumRe[v]);
            const __m256 nextIm = _mm256_fmadd_ps(_mm256_set1_ps(sampleSine), s, sumIm[v]);
            const __m256 exactRe = _mm512_cvtpd_ps(
                _mm512_fmadd_pd(_mm512_cvtps_pd(c), _mm512_set1_pd(sample), _mm512_cvtps_pd(sumRe[v])));
            const __m256 exactIm = _mm512_cvtpd_ps(
                _mm512_fmadd_pd(_mm512_set1_pd(sampleSine), _mm512_cvtps_pd(s), _mm512_cvtps_pd(sumIm[v])));
            differs = _mm256_or_si256(
                differs, _mm256_xor_si256(_mm256_castps_si256(nextRe), _mm256_castps_si256(exactRe)));
            differs = _mm256_or_si256(
                differs, _mm256_xor_si256(_mm256_castps_si256(nextIm), _mm256_castps_si256(exactIm)));
            sumRe[v] = nextRe;
            sumIm[v] = nextIm;
        }
    }
    for (int32_t v = 0; v < VECTORS; ++v) {
        _mm256_storeu_ps(re + 8 * v, sumRe[v]);
        _mm256_storeu_ps(im + 8 * v, sumIm[v]);
    }
    return _mm256_testz_si256(differs, differs) != 0;
}

template <int32_t WINDOWS>
__attribute__((target("avx512f,fma"))) void SumWindowsOf(const KernelTables& kernels,
                                                         const int32_t* firstColumns, const int16_t* samples,
                                                         int32_t n, float* re, float* im) {
    const WindowRows rows(kernels, firstColumns, WINDOWS);
    const auto cosinesAt = [&](int32_t k, const float** cosines) __attribute__((always_inline)) {
        FetchWindowsAhead(kernels, rows, WINDOWS, k);
#pragma GCC unroll 8
        for (int32_t w = 0; w < WINDOWS; ++w) {
            cosines[w] = rows.Row(w, kernels.Distance(k));
        }
    };
    if (WINDOWS > 1 || !CheckedWalk<WINDOWS>(kernels, samples, n, cosinesAt, re, im)) {
        Walk<WINDOWS>(kernels, samples, n, cosinesAt, re, im);
    }
}

// A walk of 1 .. EXACT_WINDOWS windows, one instantiation per count so that its sums stay in
// registers.
void SumWindows(const KernelTables& kernels, const int32_t* firstColumns, int32_t count,
                const int16_t* samples, int32_t n, float* re, float* im) {
    using WindowWalk = void (*)(const KernelTables&, const int32_t*, const int16_t*, int32_t, float*, float*);
    constexpr WindowWalk WALKS[] = {SumWindowsOf<1>, SumWindowsOf<2>, SumWindowsOf<3>, SumWindowsOf<4>};
    WALKS[count - 1](kernels, firstColumns, samples, n, re, im);
}

// The fast sums from the minors: the whole group in one walk, twelve running sums. The flags load
// straight into mask registers.
__attribute__((target("avx512f"))) void FastSums(const KernelTables& kernels, int32_t firstColumn,
                                                 const float* before, const float* after,
                                                 FastGroupSums& sums) {
    constexpr int32_t VECTORS = GROUP / 16;
    const __m512 one = _mm512_set1_ps(1.0f);
    __m512 reBefore[VECTORS];
    __m512 reAfter[VECTORS];
    __m512 imBefore[VECTORS];
    __m512 imAfter[VECTORS];
    __m512 reMagnitudes[VECTORS];
    __m512 imMagnitudes[VECTORS];
    for (int32_t v = 0; v < VECTORS; ++v) {
        reBefore[v] = reAfter[v] = imBefore[v] = imAfter[v] = _mm512_setzero_ps();
        reMagnitudes[v] = imMagnitudes[v] = _mm512_setzero_ps();
    }
    const int32_t last = kernels.HalfLength() - 1;
    for (int32_t chunkEnd = last; chunkEnd >= 0; chunkEnd -= CHUNK) {
        for (int32_t d = chunkEnd; d > chunkEnd - CHUNK && d >= 0; --d) {
            FetchMinorsAhead(kernels, firstColumn, d);
            const float* minors = &kernels.minors[kernels.MinorIndex(firstColumn, d)];
            const uint16_t* flags = &kernels.minorFlags[kernels.FlagIndex(firstColumn, d)];
            const __m512 xBefore = _mm512_set1_ps(before[d]);
            const __m512 xAfter = _mm512_set1_ps(after[d]);
#pragma GCC unroll 4
            for (int32_t v = 0; v < VECTORS; ++v) {
                const __m512 minor = _mm512_loadu_ps(minors + 16 * v);
                const __mmask16 cosineIsMinor = _cvtu32_mask16(flags[v]);
                const __mmask16 negative = _cvtu32_mask16(flags[MINOR_FLAG_WORDS / 2 + v]);
                __m512 major = _mm512_sqrt_ps(_mm512_fnmadd_ps(minor, minor, one));
                major = _mm512_mask_sub_ps(major, negative, _mm512_setzero_ps(), major);
                const __m512 cosine = _mm512_mask_blend_ps(cosineIsMinor, major, minor);
                const __m512 sine = _mm512_mask_blend_ps(cosineIsMinor, minor, major);
                reBefore[v] = _mm512_fmadd_ps(cosine, xBefore, reBefore[v]);
                reAfter[v] = _mm512_fmadd_ps(cosine, xAfter, reAfter[v]);
                imBefore[v] = _mm512_fnmadd_ps(sine, xBefore, imBefore[v]);
                imAfter[v] = _mm512_fmadd_ps(sine, xAfter, imAfter[v]);
            }
        }
#pragma GCC unroll 4
        for (int32_t v = 0; v < VECTORS; ++v) {
            reMagnitudes[v] = _mm512_add_ps(
                reMagnitudes[v], _mm512_add_ps(_mm512_abs_ps(reBefore[v]), _mm512_abs_ps(reAfter[v])));
            imMagnitudes[v] = _mm512_add_ps(
                imMagnitudes[v], _mm512_add_ps(_mm512_abs_ps(imBefore[v]), _mm512_abs_ps(imAfter[v])));
        }
    }
    for (int32_t v = 0; v < VECTORS; ++v) {
        _mm512_storeu_ps(sums.re + 16 * v, _mm512_add_ps(reBefore[v], reAfter[v]));
        _mm512_storeu_ps(sums.im + 16 * v, _mm512_add_ps(imBefore[v], imAfter[v]));
        _mm512_storeu_ps(sums.reChunkMagnitudes + 16 * v, reMagnitudes[v]);
        _mm512_storeu_ps(sums.imChunkMagnitudes + 16 * v, imMagnitudes[v]);
    }
}

static_assert(GROUP % 16 == 0, "the flag words and the registers must tile a group");
static_assert(WINDOW == 8, "a window fills one register");

// What the walks cost, in units of one group's exact sums (see KernelSumFunctions), from bench/'s
// BM_PathWalk/avx512 (480 x 2205 tables flushed from the caches before each repetition; medians of
// 10 interleaved repetitions, two runs) on a 2-core AMD EPYC virtual machine with AVX-512, shared
// with other work: the fast sums 69.0 and 66.6 us, the exact sums of every group 264 us twice, of
// every column by windows 293 and 299 us.
constexpr double FAST_GROUP_COST = 0.26;
constexpr double WINDOW_COST = 0.19;

}  // namespace

KernelSumFunctions Avx512Sums() {
    return {SumGroup, SumWindows, FastSums, FAST_GROUP_COST, WINDOW_COST};
}

#endif
