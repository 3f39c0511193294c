// What the instruction sets' walks over the kernel tables share: the tables' strides, and the
// requests that bring the tables' rows into the caches ahead of a walk. Private to the sums'
// sources (sums_*.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace sum_walks {

constexpr int32_t GROUP = KERNEL_GROUP_COLUMNS;
constexpr int32_t STEP = 2 * GROUP;  // floats per distance in a group of the halves: cosines, then sines
constexpr int32_t WINDOW = EXACT_WINDOW_COLUMNS;
constexpr int32_t CHUNK = FAST_CHUNK_STEPS;

// The exact sums walk the samples in order and read the group's unwindowed values at the sample's
// distance from the centre: down to the centre, then up again, so that the second pass finds
// them in the caches. A kernel value is the float product of the window's factor and the
// unwindowed value; before the centre the sine is negated, which the sample carries instead
// (x times -s is exactly -(x times s)). The product of a float kernel and a 16-bit sample is exact
// in double, so adding it rounds once, to double, and converting to float then rounds the sum
// exactly as a plain loop does, fused multiply-add or not. A float fused multiply-add would round
// the exact sum straight to float, which can differ by one unit in the last place.
//
// The tables come from memory at every frame. The hardware prefetcher runs only a few rows
// ahead of a loop that reads a 384-byte row every few dozen cycles, least of all on the way down,
// and a group's rows fetched at the pace of its way down alone would need more bandwidth than one
// core gets. So a group's walk, which reads each of its rows twice, brings in the next group's
// rows from memory at half a row a sample, to the second-level cache, where that group's walk will
// find them; and it asks for its own rows a few samples ahead, to the first-level cache.
constexpr int32_t FETCH_AHEAD_SAMPLES = 16;

// Asks for FLOATS floats from `first` on; LOCALITY 3 to the first-level cache, 2 to the second.
template <int LOCALITY, int32_t FLOATS>
__attribute__((always_inline)) inline void FetchFloats(const float* first) {
    const char* bytes = reinterpret_cast<const char*>(first);
#pragma GCC unroll 8
    for (size_t offset = 0; offset < FLOATS * sizeof(float); offset += 64) {
        __builtin_prefetch(bytes + offset, 0, LOCALITY);
    }
}

// At sample k of the walk of the group whose halves start at `group`: asks for the row read
// FETCH_AHEAD_SAMPLES samples later and, when the tables hold a next group, for half of its row
// k / 2 counted from its end, where its way down starts. Inlined by force: GCC takes a function
// that only prefetches for one without effect, and drops its calls.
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

// The fast sums read a row of the minors (or of the halves) once for two samples, the one at its
// distance before the centre and the one at the same distance from the centre on, walking the
// distances from the outside in: the sum over the samples before the centre then runs in sample
// order, and the sum from the centre on runs backwards. Each has its own running sum, so that the
// partial sums say how large the exact sums' own partial sums were (frame.cpp); their magnitudes
// are noted once every FAST_CHUNK_STEPS distances. The samples come windowed and rounded to float,
// `before` and `after` by distance, zero where there is none.
//
// The minors lie in the order of the walks, group after group: a frame reads them as one stream.
// The walk asks for the row FETCH_AHEAD_ROWS rows further on in that stream, across the end of
// its group, to the first-level cache: a trip to memory takes longer than the walk's 16 rows.
constexpr int32_t FETCH_AHEAD_ROWS = 32;

__attribute__((always_inline)) inline void FetchMinorsAhead(const KernelTables& kernels, int32_t firstColumn,
                                                            int32_t distance) {
    const size_t minor = std::min(kernels.MinorIndex(firstColumn, distance) + FETCH_AHEAD_ROWS * GROUP,
                                  kernels.minors.size() - GROUP);
    FetchFloats<3, GROUP>(&kernels.minors[minor]);
    const size_t flags =
        std::min(kernels.FlagIndex(firstColumn, distance) + FETCH_AHEAD_ROWS * MINOR_FLAG_WORDS,
                 kernels.minorFlags.size() - MINOR_FLAG_WORDS);
    __builtin_prefetch(&kernels.minorFlags[flags], 0, 3);
}

// A fast walk that runs over a group's windows one at a time, a stretch of rows at a time, reads
// a stretch's rows from memory in its first window's pass and from the first-level cache in the
// others. Asking for a later stretch's rows in that first pass alone would leave the walk waiting
// on memory in one pass and memory idle in the others; so each pass asks for its share of the
// lines of the rows FETCH_AHEAD_ROWS further on, at an even pace. At distance d of the group that
// starts at `firstColumn`, the pass over window `w` of GROUP / WINDOW asks for line w of the row
// that the walk reads FETCH_AHEAD_ROWS rows later, in the next group once this one's rows run out
// (of the halves' rows, six lines; of the minors', three, and the flags' line).
constexpr int32_t LINE_FLOATS = 16;
static_assert(STEP == LINE_FLOATS * (GROUP / WINDOW), "a row of the halves is a line for each window's pass");

// The group and distance FETCH_AHEAD_ROWS rows on from distance d of the group at `firstColumn`,
// in the fast walks' order; false past the last group.
__attribute__((always_inline)) inline bool RowAhead(const KernelTables& kernels, int32_t firstColumn,
                                                    int32_t d, int32_t& column, int32_t& distance) {
    column = firstColumn;
    distance = d - FETCH_AHEAD_ROWS;
    if (distance < 0) {
        column += GROUP;
        distance += kernels.HalfLength();
    }
    return column < kernels.columns;
}

__attribute__((always_inline)) inline void FetchHalvesLineAhead(const KernelTables& kernels,
                                                                int32_t firstColumn, int32_t d, int32_t w) {
    int32_t column = 0;
    int32_t distance = 0;
    if (RowAhead(kernels, firstColumn, d, column, distance)) {
        __builtin_prefetch(&kernels.halves[kernels.Index(column, distance, 0)] + w * LINE_FLOATS, 0, 3);
    }
}

__attribute__((always_inline)) inline void FetchMinorsLineAhead(const KernelTables& kernels,
                                                                int32_t firstColumn, int32_t d, int32_t w) {
    int32_t column = 0;
    int32_t distance = 0;
    if (w * LINE_FLOATS < GROUP && RowAhead(kernels, firstColumn, d, column, distance)) {
        __builtin_prefetch(&kernels.minors[kernels.MinorIndex(column, distance)] + w * LINE_FLOATS, 0, 3);
    } else if (w * LINE_FLOATS == GROUP && RowAhead(kernels, firstColumn, d, column, distance)) {
        __builtin_prefetch(&kernels.minorFlags[kernels.FlagIndex(column, distance)], 0, 3);
    }
}

// Whether the fast walk notes its chunk magnitudes after distance d: every CHUNK distances
// counted from the first, `last`, and after the last, 0.
inline bool ChunkEnds(int32_t last, int32_t d) {
    return (last - d) % CHUNK == CHUNK - 1 || d == 0;
}

}  // namespace sum_walks
