// The frame's fast sums: every column's two sums in single precision, close enough to the exact
// ones for the bound in frame.cpp to settle almost every column's row without them.
//
// They read the minors (KernelTables): one float per cosine and sine pair, half the bytes of the
// halves the exact sums read. The program's frame reads its tables from memory: here the halves'
// 4.2 MB take one core about 100 us, the minors' 2.2 MB half that, and the square roots that
// recover the other value of each pair, sqrt(1 - minor^2) with its flagged sign, cost less than
// the bytes they save.
//
// A row of minors serves two samples, the one at its distance before the centre and the one at
// the same distance from the centre on, so each row is read once, walking the distances from the
// outside in: the sum over the samples before the centre then runs in sample order, and the sum
// from the centre on runs backwards. Each has its own running sum, so that the partial sums say
// how large the exact sums' own partial sums were (frame.cpp); their magnitudes are noted once
// every FAST_CHUNK_STEPS distances. The samples come windowed and rounded to float, `before` and
// `after` by distance, zero where there is none.

// The AVX2 and AVX-512 paths exist in x86-64 builds only; every build has the portable one.
#ifdef __x86_64__
// GCC 12's AVX-512 headers trip its own uninitialised-variable warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace {

constexpr int32_t GROUP = KERNEL_GROUP_COLUMNS;
constexpr int32_t CHUNK = FAST_CHUNK_STEPS;

// The minors lie in the order of the walks, group after group: a frame reads them as one stream.
// The walk asks for the row FETCH_AHEAD_ROWS rows further on in that stream, across the end of
// its group, to the first-level cache: a trip to memory takes longer than the walk's 16 rows.
constexpr int32_t FETCH_AHEAD_ROWS = 32;

__attribute__((always_inline)) inline void FetchAhead(const KernelTables& kernels, int32_t firstColumn,
                                                      int32_t distance) {
    const size_t minor = std::min(kernels.MinorIndex(firstColumn, distance) + FETCH_AHEAD_ROWS * GROUP,
                                  kernels.minors.size() - GROUP);
    const char* row = reinterpret_cast<const char*>(&kernels.minors[minor]);
    for (size_t offset = 0; offset < GROUP * sizeof(float); offset += 64) {
        __builtin_prefetch(row + offset, 0, 3);
    }
    const size_t flags =
        std::min(kernels.FlagIndex(firstColumn, distance) + FETCH_AHEAD_ROWS * MINOR_FLAG_WORDS,
                 kernels.minorFlags.size() - MINOR_FLAG_WORDS);
    __builtin_prefetch(&kernels.minorFlags[flags], 0, 3);
}

// Any processor: plain loops over the group's lanes, a product and a sum rounded apart.
void FastSumsPortable(const KernelTables& kernels, int32_t firstColumn, const float* before,
                      const float* after, FastGroupSums& sums) {
    float reBefore[GROUP] = {};
    float reAfter[GROUP] = {};
    float imBefore[GROUP] = {};
    float imAfter[GROUP] = {};
    std::fill(std::begin(sums.reChunkMagnitudes), std::end(sums.reChunkMagnitudes), 0.0f);
    std::fill(std::begin(sums.imChunkMagnitudes), std::end(sums.imChunkMagnitudes), 0.0f);
    const int32_t last = kernels.HalfLength() - 1;
    for (int32_t d = last; d >= 0; --d) {
        const float* minors = &kernels.minors[kernels.MinorIndex(firstColumn, d)];
        const uint16_t* flags = &kernels.minorFlags[kernels.FlagIndex(firstColumn, d)];
        const float xBefore = before[d];
        const float xAfter = after[d];
        for (int32_t lane = 0; lane < GROUP; ++lane) {
            const uint16_t bit = static_cast<uint16_t>(1u << (lane % 16));
            const float minor = minors[lane];
            float major = std::sqrt(1.0f - minor * minor);
            if ((flags[MINOR_FLAG_WORDS / 2 + lane / 16] & bit) != 0) {
                major = -major;
            }
            const bool cosineIsMinor = (flags[lane / 16] & bit) != 0;
            const float cosine = cosineIsMinor ? minor : major;
            const float sine = cosineIsMinor ? major : minor;
            reBefore[lane] += cosine * xBefore;
            reAfter[lane] += cosine * xAfter;
            imBefore[lane] -= sine * xBefore;
            imAfter[lane] += sine * xAfter;
        }
        if ((last - d) % CHUNK == CHUNK - 1 || d == 0) {
            for (int32_t lane = 0; lane < GROUP; ++lane) {
                sums.reChunkMagnitudes[lane] += std::abs(reBefore[lane]) + std::abs(reAfter[lane]);
                sums.imChunkMagnitudes[lane] += std::abs(imBefore[lane]) + std::abs(imAfter[lane]);
            }
        }
    }
    for (int32_t lane = 0; lane < GROUP; ++lane) {
        sums.re[lane] = reBefore[lane] + reAfter[lane];
        sums.im[lane] = imBefore[lane] + imAfter[lane];
    }
}

#ifdef __x86_64__
// The low eight of `bits` spread one to a lane, all ones where set; `laneBits` holds 1, 2, .. 128.
__attribute__((target("avx2"), always_inline)) inline __m256 LaneFlags(int32_t bits, __m256i laneBits) {
    const __m256i spread = _mm256_and_si256(_mm256_set1_epi32(bits & 0xff), laneBits);
    return _mm256_castsi256_ps(_mm256_cmpeq_epi32(spread, laneBits));
}

// Eight lanes per register and sixteen registers: the group runs in six walks of eight columns,
// the second and later ones over rows the first brought into the caches.
__attribute__((target("avx2,fma"))) void FastSumsAvx2(const KernelTables& kernels, int32_t firstColumn,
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
                FetchAhead(kernels, firstColumn, d);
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
            if ((last - d) % CHUNK == CHUNK - 1 || d == 0) {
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

// Sixteen lanes per register: the whole group in one walk, twelve running sums. The flags load
// straight into mask registers.
__attribute__((target("avx512f"))) void FastSumsAvx512(const KernelTables& kernels, int32_t firstColumn,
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
            FetchAhead(kernels, firstColumn, d);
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

#endif

static_assert(GROUP % 16 == 0, "the flag words and the AVX-512 vectors must tile a group");

}  // namespace

FastKernelGroupSums FastKernelGroupSumsFor(KernelSumPath path) {
    switch (path) {
#ifdef __x86_64__
        case KernelSumPath::AVX512:
            return FastSumsAvx512;
        case KernelSumPath::AVX2:
            return FastSumsAvx2;
#endif
        default:
            break;
    }
    return FastSumsPortable;
}
