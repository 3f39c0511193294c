// The frame's inner loop: every column's two running sums, a kernel group at a time. Each sum is
// rounded to float after every addition, so the order of the additions within a column is fixed;
// the speed comes from running a group's columns side by side in vector lanes. The product of a
// float kernel and a 16-bit sample is exact in double, so a double fused multiply-add rounds only
// the sum, once, to double, and converting to float and back then rounds it exactly as a plain
// loop does. A float fused multiply-add would round the exact sum straight to float, which can
// differ by one unit in the last place.

// GCC 12's AVX-512 headers trip its own uninitialised-variable warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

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

template <_mm_hint HINT, int32_t FLOATS>
__attribute__((always_inline)) inline void FetchFloats(const float* first) {
    const char* bytes = reinterpret_cast<const char*>(first);
#pragma GCC unroll 8
    for (size_t offset = 0; offset < FLOATS * sizeof(float); offset += 64) {
        _mm_prefetch(bytes + offset, HINT);
    }
}

// At sample k: asks for the row read FETCH_AHEAD_SAMPLES samples later and, when the tables hold
// a next group, for half of its row k / 2 counted from its end, where its way down starts.
// Inlined by force: GCC takes a function that only prefetches for one without effect, and drops
// its calls.
__attribute__((always_inline)) inline void FetchAhead(const KernelTables& kernels, int32_t firstColumn,
                                                      const float* group, int32_t k) {
    const int32_t later = std::min(k + FETCH_AHEAD_SAMPLES, kernels.length - 1);
    FetchFloats<_MM_HINT_T0, STEP>(group + static_cast<ptrdiff_t>(kernels.Distance(later)) * STEP);
    if (firstColumn + GROUP < kernels.columns) {
        const float* nextGroup = group + static_cast<ptrdiff_t>(kernels.HalfLength()) * STEP;
        const float* row = nextGroup + static_cast<ptrdiff_t>(kernels.HalfLength() - 1 - k / 2) * STEP;
        FetchFloats<_MM_HINT_T1, GROUP>(row + (k % 2) * GROUP);
    }
}

// Any x86-64: the compiler spreads the group's lanes over SSE2 registers.
void SumGroupPortable(const KernelTables& kernels, int32_t firstColumn, const int16_t* samples, int32_t n,
                      float* re, float* im) {
    const float* group = kernels.Group(firstColumn);
    float sumRe[GROUP] = {};
    float sumIm[GROUP] = {};
    for (int32_t k = 0; k < n; ++k) {
        const double x = samples[k];
        const double xSine = k < kernels.Centre() ? -x : x;
        const float w = kernels.window[static_cast<size_t>(k)];
        FetchAhead(kernels, firstColumn, group, k);
        const float* cosine = group + static_cast<ptrdiff_t>(kernels.Distance(k)) * STEP;
        const float* sine = cosine + GROUP;
        for (int32_t lane = 0; lane < GROUP; ++lane) {
            sumRe[lane] = static_cast<float>(static_cast<double>(sumRe[lane]) +
                                             static_cast<double>(w * cosine[lane]) * x);
            sumIm[lane] = static_cast<float>(static_cast<double>(sumIm[lane]) +
                                             xSine * static_cast<double>(w * sine[lane]));
        }
    }
    for (int32_t lane = 0; lane < GROUP; ++lane) {
        re[lane] = sumRe[lane];
        im[lane] = sumIm[lane];
    }
}

// Four doubles per register and sixteen registers: the group runs in two halves of six vectors.
__attribute__((target("avx2,fma"))) void SumGroupAvx2(const KernelTables& kernels, int32_t firstColumn,
                                                      const int16_t* samples, int32_t n, float* re,
                                                      float* im) {
    constexpr int32_t VECTORS = 6;
    const float* group = kernels.Group(firstColumn);
    for (int32_t first = 0; first < GROUP; first += VECTORS * 4) {
        __m256d sumRe[VECTORS];
        __m256d sumIm[VECTORS];
        for (int32_t v = 0; v < VECTORS; ++v) {
            sumRe[v] = _mm256_setzero_pd();
            sumIm[v] = _mm256_setzero_pd();
        }
        for (int32_t k = 0; k < n; ++k) {
            const double sample = samples[k];
            const __m256d x = _mm256_set1_pd(sample);
            const __m256d xSine = _mm256_set1_pd(k < kernels.Centre() ? -sample : sample);
            const __m128 w = _mm_set1_ps(kernels.window[static_cast<size_t>(k)]);
            FetchAhead(kernels, firstColumn, group, k);
            const float* cosine = group + static_cast<ptrdiff_t>(kernels.Distance(k)) * STEP + first;
            const float* sine = cosine + GROUP;
#pragma GCC unroll 8
            for (int32_t v = 0; v < VECTORS; ++v) {
                const __m256d c = _mm256_cvtps_pd(_mm_mul_ps(w, _mm_loadu_ps(cosine + 4 * v)));
                const __m256d s = _mm256_cvtps_pd(_mm_mul_ps(w, _mm_loadu_ps(sine + 4 * v)));
                sumRe[v] = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_fmadd_pd(c, x, sumRe[v])));
                sumIm[v] = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_fmadd_pd(xSine, s, sumIm[v])));
            }
        }
        for (int32_t v = 0; v < VECTORS; ++v) {
            _mm_storeu_ps(re + first + 4 * v, _mm256_cvtpd_ps(sumRe[v]));
            _mm_storeu_ps(im + first + 4 * v, _mm256_cvtpd_ps(sumIm[v]));
        }
    }
}

// Eight doubles per register: the whole group in one pass, twelve independent sums.
__attribute__((target("avx512f"))) void SumGroupAvx512(const KernelTables& kernels, int32_t firstColumn,
                                                       const int16_t* samples, int32_t n, float* re,
                                                       float* im) {
    constexpr int32_t VECTORS = GROUP / 8;
    const float* group = kernels.Group(firstColumn);
    __m512d sumRe[VECTORS];
    __m512d sumIm[VECTORS];
    for (int32_t v = 0; v < VECTORS; ++v) {
        sumRe[v] = _mm512_setzero_pd();
        sumIm[v] = _mm512_setzero_pd();
    }
    for (int32_t k = 0; k < n; ++k) {
        const double sample = samples[k];
        const __m512d x = _mm512_set1_pd(sample);
        const __m512d xSine = _mm512_set1_pd(k < kernels.Centre() ? -sample : sample);
        const __m256 w = _mm256_set1_ps(kernels.window[static_cast<size_t>(k)]);
        FetchAhead(kernels, firstColumn, group, k);
        const float* cosine = group + static_cast<ptrdiff_t>(kernels.Distance(k)) * STEP;
        const float* sine = cosine + GROUP;
#pragma GCC unroll 8
        for (int32_t v = 0; v < VECTORS; ++v) {
            const __m512d c = _mm512_cvtps_pd(_mm256_mul_ps(w, _mm256_loadu_ps(cosine + 8 * v)));
            const __m512d s = _mm512_cvtps_pd(_mm256_mul_ps(w, _mm256_loadu_ps(sine + 8 * v)));
            sumRe[v] = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_fmadd_pd(c, x, sumRe[v])));
            sumIm[v] = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_fmadd_pd(xSine, s, sumIm[v])));
        }
    }
    for (int32_t v = 0; v < VECTORS; ++v) {
        _mm256_storeu_ps(re + 8 * v, _mm512_cvtpd_ps(sumRe[v]));
        _mm256_storeu_ps(im + 8 * v, _mm512_cvtpd_ps(sumIm[v]));
    }
}

static_assert(GROUP % 24 == 0, "the AVX2 halves and the AVX-512 vectors must tile a group");

KernelGroupSums SumsFor(KernelSumPath path) {
    switch (path) {
        case KernelSumPath::AVX512:
            return SumGroupAvx512;
        case KernelSumPath::AVX2:
            return SumGroupAvx2;
        case KernelSumPath::PORTABLE:
            break;
    }
    return SumGroupPortable;
}

// Null until the first frame picks the widest supported path.
KernelGroupSums g_kernelGroupSums = nullptr;

}  // namespace

bool KernelSumPathSupported(KernelSumPath path) {
    // The runtime's processor check also confirms that the system saves the wide registers.
    switch (path) {
        case KernelSumPath::AVX512:
            return __builtin_cpu_supports("avx512f");
        case KernelSumPath::AVX2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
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
    g_kernelGroupSums = SumsFor(path);
    return true;
}

KernelGroupSums ActiveKernelGroupSums() {
    if (g_kernelGroupSums == nullptr) {
        g_kernelGroupSums = SumsFor(WidestKernelSumPath());
    }
    return g_kernelGroupSums;
}
