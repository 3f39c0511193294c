// The exact sums: every column's two running sums, each rounded to float after every addition,
// so the order of the additions within a column is fixed; the speed comes from running columns
// side by side in vector lanes, a kernel group at a time (a whole frame of them is the reference
// the frame analysis is held to) or a few windows of neighbouring columns (the columns the frame's
// fast sums leave in doubt). The product of a float kernel and a 16-bit sample is exact in double,
// so a double fused multiply-add rounds only the sum, once, to double, and converting to float and
// back then rounds it exactly as a plain loop does. A float fused multiply-add would round the
// exact sum straight to float, which can differ by one unit in the last place.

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
#include <cstddef>
#include <cstdint>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace {

constexpr int32_t GROUP = KERNEL_GROUP_COLUMNS;
constexpr int32_t STEP = 2 * GROUP;  // floats per distance in a group: cosines, then sines

// Each path walks the samples in order and reads the group's unwindowed values at the sample's
// distance from the centre: down to the centre, then up again, so that the second pass finds
// them in the caches. A kernel value is the float product of the window's factor and the
// unwindowed value; before the centre the sine is negated, which the sample carries instead
// (x times -s is exactly -(x times s)). The loops over a group's vectors are unrolled by
// request: left as loops, GCC keeps the sums in memory, a store and a reload in every sum's chain.

// The tables come from memory at every frame. The hardware prefetcher runs only a few rows
// ahead of a loop that reads a 384-byte row every few dozen cycles, least of all on the way down,
// and a group's rows fetched at the pace of its way down alone would need more bandwidth than one
// core gets. So a group's walk, which reads each of its rows twice, brings in the next group's
// rows from memory at half a row a sample, to the second-level cache, where that group's walk will
// find them; and it asks for its own rows a few samples ahead, to the first-level cache.
constexpr int32_t FETCH_AHEAD_SAMPLES = 16;

// LOCALITY 3 asks for the first-level cache, 2 for the second (prefetcht0 and prefetcht1).
template <int LOCALITY, int32_t FLOATS>
__attribute__((always_inline)) inline void FetchFloats(const float* first) {
    const char* bytes = reinterpret_cast<const char*>(first);
#pragma GCC unroll 8
    for (size_t offset = 0; offset < FLOATS * sizeof(float); offset += 64) {
        __builtin_prefetch(bytes + offset, 0, LOCALITY);
    }
}

// At sample k: asks for the row read FETCH_AHEAD_SAMPLES samples later and, when the tables hold
// a next group, for half of its row k / 2 counted from its end, where its way down starts.
// Inlined by force: GCC takes a function that only prefetches for one without effect, and drops
// its calls.
__attribute__((always_inline)) inline void FetchAhead(const KernelTables& kernels, int32_t firstColumn,
                                                      const float* group, int32_t k) {
    const int32_t later = std::min(k + FETCH_AHEAD_SAMPLES, kernels.length - 1);
    FetchFloats<3, STEP>(group + static_cast<ptrdiff_t>(kernels.Distance(later)) * STEP);
    if (firstColumn + GROUP < kernels.columns) {
        const float* nextGroup = group + static_cast<ptrdiff_t>(kernels.HalfLength()) * STEP;
        const float* row = nextGroup + static_cast<ptrdiff_t>(kernels.HalfLength() - 1 - k / 2) * STEP;
        FetchFloats<2, GROUP>(row + (k % 2) * GROUP);
    }
}

// The sums of a few windows of EXACT_WINDOW_COLUMNS neighbouring columns run the same steps, with
// each window's values read from its own group. Such a walk is bound by the latency of each sum's
// chain rather than by the bytes, which come from memory too: it asks for every window's rows
// far enough ahead to cover a trip to memory at a step's pace.
constexpr int32_t WINDOW_FETCH_AHEAD_SAMPLES = 48;
constexpr int32_t WINDOW = EXACT_WINDOW_COLUMNS;

// The cosine at distance 0 of each window's first column, and its row at `distance`.
struct WindowRows {
    const float* start[EXACT_WINDOWS];

    WindowRows(const KernelTables& kernels, const int32_t* firstColumns, int32_t count) {
        for (int32_t w = 0; w < count; ++w) {
            start[w] = &kernels.halves[kernels.Index(firstColumns[w], 0, 0)];
        }
    }
    const float* Row(int32_t w, int32_t distance) const {
        return start[w] + static_cast<ptrdiff_t>(distance) * STEP;
    }
};

// Asks for the first line of each window's cosines and of its sines; the hardware, which sees the
// walk's stride of a row, brings the line after where a window runs into it.
__attribute__((always_inline)) inline void FetchWindowsAhead(const KernelTables& kernels,
                                                             const WindowRows& rows, int32_t count,
                                                             int32_t k) {
    const int32_t later = kernels.Distance(std::min(k + WINDOW_FETCH_AHEAD_SAMPLES, kernels.length - 1));
    for (int32_t w = 0; w < count; ++w) {
        __builtin_prefetch(rows.Row(w, later), 0, 3);
        __builtin_prefetch(rows.Row(w, later) + GROUP, 0, 3);
    }
}

// One step of the sums of `lanes` neighbouring columns whose cosines at this distance start at
// `cosine` (their sines GROUP floats later): the arithmetic of every path, lane by lane.
inline void StepPortable(const float* cosine, int32_t lanes, float w, double x, double xSine, float* sumRe,
                         float* sumIm) {
    for (int32_t lane = 0; lane < lanes; ++lane) {
        sumRe[lane] =
            static_cast<float>(static_cast<double>(sumRe[lane]) + static_cast<double>(w * cosine[lane]) * x);
        sumIm[lane] = static_cast<float>(static_cast<double>(sumIm[lane]) +
                                         xSine * static_cast<double>(w * cosine[GROUP + lane]));
    }
}

// Any processor: the compiler spreads the group's lanes over its vector registers (SSE2 on x86-64).
void SumGroupPortable(const KernelTables& kernels, int32_t firstColumn, const int16_t* samples, int32_t n,
                      float* re, float* im) {
    const float* group = kernels.Group(firstColumn);
    float sumRe[GROUP] = {};
    float sumIm[GROUP] = {};
    for (int32_t k = 0; k < n; ++k) {
        const double x = samples[k];
        FetchAhead(kernels, firstColumn, group, k);
        StepPortable(group + static_cast<ptrdiff_t>(kernels.Distance(k)) * STEP, GROUP,
                     kernels.window[static_cast<size_t>(k)], x, k < kernels.Centre() ? -x : x, sumRe, sumIm);
    }
    std::copy(sumRe, sumRe + GROUP, re);
    std::copy(sumIm, sumIm + GROUP, im);
}

void SumWindowsPortable(const KernelTables& kernels, const int32_t* firstColumns, int32_t count,
                        const int16_t* samples, int32_t n, float* re, float* im) {
    const WindowRows rows(kernels, firstColumns, count);
    float sumRe[EXACT_WINDOWS * WINDOW] = {};
    float sumIm[EXACT_WINDOWS * WINDOW] = {};
    for (int32_t k = 0; k < n; ++k) {
        const double x = samples[k];
        FetchWindowsAhead(kernels, rows, count, k);
        for (int32_t w = 0; w < count; ++w) {
            StepPortable(rows.Row(w, kernels.Distance(k)), WINDOW, kernels.window[static_cast<size_t>(k)], x,
                         k < kernels.Centre() ? -x : x, sumRe + w * WINDOW, sumIm + w * WINDOW);
        }
    }
    std::copy(sumRe, sumRe + count * WINDOW, re);
    std::copy(sumIm, sumIm + count * WINDOW, im);
}

#ifdef __x86_64__
// One step for VECTORS registers of four lanes, register v's cosines at cosines[v].
template <int32_t VECTORS>
__attribute__((target("avx2,fma"), always_inline)) inline void StepAvx2(const float* const* cosines, __m128 w,
                                                                        __m256d x, __m256d xSine,
                                                                        __m256d* sumRe, __m256d* sumIm) {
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
__attribute__((target("avx2,fma"), always_inline)) inline void WalkAvx2(const KernelTables& kernels,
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
        StepAvx2<VECTORS>(cosines, _mm_set1_ps(kernels.window[static_cast<size_t>(k)]),
                          _mm256_set1_pd(sample), _mm256_set1_pd(k < kernels.Centre() ? -sample : sample),
                          sumRe, sumIm);
    }
    for (int32_t v = 0; v < VECTORS; ++v) {
        _mm_storeu_ps(re + 4 * v, _mm256_cvtpd_ps(sumRe[v]));
        _mm_storeu_ps(im + 4 * v, _mm256_cvtpd_ps(sumIm[v]));
    }
}

// Four doubles per register and sixteen registers: the group runs in two halves of six vectors.
__attribute__((target("avx2,fma"))) void SumGroupAvx2(const KernelTables& kernels, int32_t firstColumn,
                                                      const int16_t* samples, int32_t n, float* re,
                                                      float* im) {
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
        WalkAvx2<VECTORS>(kernels, samples, n, cosinesAt, re + first, im + first);
    }
}

template <int32_t WINDOWS>
__attribute__((target("avx2,fma"))) void SumWindowsAvx2(const KernelTables& kernels,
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
    WalkAvx2<WINDOWS * PER_WINDOW>(kernels, samples, n, cosinesAt, re, im);
}

// One step for VECTORS registers of eight lanes, register v's cosines at cosines[v].
template <int32_t VECTORS>
__attribute__((target("avx512f"), always_inline)) inline void StepAvx512(const float* const* cosines,
                                                                         __m256 w, __m512d x, __m512d xSine,
                                                                         __m512d* sumRe, __m512d* sumIm) {
#pragma GCC unroll 8
    for (int32_t v = 0; v < VECTORS; ++v) {
        const __m512d c = _mm512_cvtps_pd(_mm256_mul_ps(w, _mm256_loadu_ps(cosines[v])));
        const __m512d s = _mm512_cvtps_pd(_mm256_mul_ps(w, _mm256_loadu_ps(cosines[v] + GROUP)));
        sumRe[v] = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_fmadd_pd(c, x, sumRe[v])));
        sumIm[v] = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_fmadd_pd(xSine, s, sumIm[v])));
    }
}

template <int32_t VECTORS, typename CosinesAt>
__attribute__((target("avx512f"), always_inline)) inline void WalkAvx512(const KernelTables& kernels,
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
        StepAvx512<VECTORS>(cosines, _mm256_set1_ps(kernels.window[static_cast<size_t>(k)]),
                            _mm512_set1_pd(sample), _mm512_set1_pd(k < kernels.Centre() ? -sample : sample),
                            sumRe, sumIm);
    }
    for (int32_t v = 0; v < VECTORS; ++v) {
        _mm256_storeu_ps(re + 8 * v, _mm512_cvtpd_ps(sumRe[v]));
        _mm256_storeu_ps(im + 8 * v, _mm512_cvtpd_ps(sumIm[v]));
    }
}

// Eight doubles per register: the whole group in one pass, twelve independent sums.
__attribute__((target("avx512f"))) void SumGroupAvx512(const KernelTables& kernels, int32_t firstColumn,
                                                       const int16_t* samples, int32_t n, float* re,
                                                       float* im) {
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
    WalkAvx512<VECTORS>(kernels, samples, n, cosinesAt, re, im);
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
__attribute__((target("avx512f,fma"), always_inline)) inline bool CheckedWalkAvx512(
    const KernelTables& kernels, const int16_t* samples, int32_t n, CosinesAt cosinesAt, float* re,
    float* im) {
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
__attribute__((target("avx512f,fma"))) void SumWindowsAvx512(const KernelTables& kernels,
                                                             const int32_t* firstColumns,
                                                             const int16_t* samples, int32_t n, float* re,
                                                             float* im) {
    const WindowRows rows(kernels, firstColumns, WINDOWS);
    const auto cosinesAt = [&](int32_t k, const float** cosines) __attribute__((always_inline)) {
        FetchWindowsAhead(kernels, rows, WINDOWS, k);
#pragma GCC unroll 8
        for (int32_t w = 0; w < WINDOWS; ++w) {
            cosines[w] = rows.Row(w, kernels.Distance(k));
        }
    };
    if (WINDOWS > 1 || !CheckedWalkAvx512<WINDOWS>(kernels, samples, n, cosinesAt, re, im)) {
        WalkAvx512<WINDOWS>(kernels, samples, n, cosinesAt, re, im);
    }
}

static_assert(GROUP % 24 == 0, "the AVX2 halves and the AVX-512 vectors must tile a group");
static_assert(WINDOW % 8 == 0, "the AVX2 and AVX-512 registers must tile a window");

// A walk of 1 .. EXACT_WINDOWS windows, one instantiation per count so that its sums stay in
// registers.
using WindowWalk = void (*)(const KernelTables& kernels, const int32_t* firstColumns, const int16_t* samples,
                            int32_t n, float* re, float* im);
constexpr WindowWalk AVX2_WALKS[] = {SumWindowsAvx2<1>, SumWindowsAvx2<2>, SumWindowsAvx2<3>,
                                     SumWindowsAvx2<4>};
constexpr WindowWalk AVX512_WALKS[] = {SumWindowsAvx512<1>, SumWindowsAvx512<2>, SumWindowsAvx512<3>,
                                       SumWindowsAvx512<4>};

template <const WindowWalk* WALKS>
void SumWindows(const KernelTables& kernels, const int32_t* firstColumns, int32_t count,
                const int16_t* samples, int32_t n, float* re, float* im) {
    WALKS[count - 1](kernels, firstColumns, samples, n, re, im);
}
#endif

KernelSumFunctions SumsFor(KernelSumPath path) {
    switch (path) {
#ifdef __x86_64__
        case KernelSumPath::AVX512:
            return {SumGroupAvx512, SumWindows<AVX512_WALKS>, FastKernelGroupSumsFor(path)};
        case KernelSumPath::AVX2:
            return {SumGroupAvx2, SumWindows<AVX2_WALKS>, FastKernelGroupSumsFor(path)};
#endif
        default:
            break;
    }
    return {SumGroupPortable, SumWindowsPortable, FastKernelGroupSumsFor(KernelSumPath::PORTABLE)};
}

// Empty until the first frame picks the widest supported path.
KernelSumFunctions g_kernelSums;

}  // namespace

bool KernelSumPathSupported(KernelSumPath path) {
    // The runtime's processor check also confirms that the system saves the wide registers.
    switch (path) {
        case KernelSumPath::AVX512:
#ifdef __x86_64__
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
#else
            return false;
#endif
        case KernelSumPath::AVX2:
#ifdef __x86_64__
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
            return false;
#endif
        case KernelSumPath::PORTABLE:
            break;
    }
    return true;
}

KernelSumPath WidestKernelSumPath() {
    for (KernelSumPath path : {KernelSumPath::AVX512, KernelSumPath::AVX2}) {
        if (KernelSumPathSupported(path)) {
            return path;
        }
    }
    return KernelSumPath::PORTABLE;
}

bool UseKernelSumPath(KernelSumPath path) {
    if (!KernelSumPathSupported(path)) {
        return false;
    }
    g_kernelSums = SumsFor(path);
    return true;
}

const KernelSumFunctions& ActiveKernelSums() {
    if (g_kernelSums.group == nullptr) {
        g_kernelSums = SumsFor(WidestKernelSumPath());
    }
    return g_kernelSums;
}
