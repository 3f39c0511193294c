// Spectrum analysis: where frequencies, levels and volts land in the view, the window and kernel
// tables, and the per-frame correlation that turns a block of samples into one level per column.
//
// Pure arithmetic with no platform and no I/O. Named intermediates are stored as float and the
// arithmetic between them runs in double, so every figure is reproducible to the bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Data types

// The view's client rectangle in pixels. W = right - left, H = bottom - top.
struct ViewRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool operator==(const ViewRect&) const = default;
};

constexpr float FMIN_HZ = 10.0f;     // frequency at the left edge of the view
constexpr float FMAX_HZ = 10000.0f;  // frequency at the right edge of the view
constexpr float VOLTS_PER_LEVEL = 5.722f;
constexpr float WINDOW_SCALE = 1.0f / 32768.0f;  // brings 16-bit samples to +-1
constexpr float PI_F = 3.141592f;
constexpr float TWO_PI_F = 6.283185f;
constexpr float SAMPLE_PERIOD_S = 1.0f / 44100.0f;

// Columns whose kernels sit side by side in memory: six vectors of eight doubles per table, enough
// independent running sums to keep the multiply, add and round steps of the frame loop busy.
constexpr int32_t KERNEL_GROUP_COLUMNS = 48;

// Flag words per group and distance in KernelTables::minorFlags: 16 lanes a word, two flags a lane.
constexpr int32_t MINOR_FLAG_WORDS = 2 * KERNEL_GROUP_COLUMNS / 16;

// Storage for tables of megabytes: whole blocks of LARGE_PAGE_BYTES, each aligned to one, so that
// the system can back them with large pages. A frame reads its tables from memory after 50 ms of
// other work, and with small pages every 4 KiB of them also costs an address translation missed.
constexpr size_t LARGE_PAGE_BYTES = size_t{2} << 20;
template <typename T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() = default;
    template <typename U>
    explicit LargePageAllocator(const LargePageAllocator<U>& /*other*/) {}

    static size_t BlockBytes(size_t count) {
        return (count * sizeof(T) + LARGE_PAGE_BYTES - 1) / LARGE_PAGE_BYTES * LARGE_PAGE_BYTES;
    }
    T* allocate(size_t count) {
        return static_cast<T*>(::operator new (BlockBytes(count), std::align_val_t{LARGE_PAGE_BYTES}));
    }
    void deallocate(T* values, size_t /*count*/) {
        ::operator delete (values, std::align_val_t{LARGE_PAGE_BYTES});
    }
    bool operator==(const LargePageAllocator&) const = default;
};

// Window and kernels, built once on the first frame and kept. Kernel row j belongs to view
// column j; its element k is the windowed cosine (or sine) at time index c = k - length / 2.
//
// Before windowing, a cosine row is even and a sine row odd in c: the time, the phase, and cos
// and sin are all symmetric under negation. And a windowed value is one float product, the
// window's factor times the unwindowed value. So the record keeps only the unwindowed values at
// distances |c| = 0 .. length / 2 (`halves`) and the window's factors, and a frame multiplies
// them as it goes: the same bits as a full windowed table, from half the memory. The tables do
// not stay in the caches from one frame to the next, so their size is what a frame costs.
//
// The halves are interleaved by groups of KERNEL_GROUP_COLUMNS columns so that a frame runs a
// whole group's sums side by side: for each group, for each distance, the group's cosine values,
// then its sine values. Lanes past `columns` in the last group hold zeros.
//
// A second form serves the frame's fast sums, which only need each value to within a few units
// in the last place and read the whole of it at every frame: of a column's cosine and sine at a
// distance it keeps the one smaller in magnitude (`minors`, the halves' own float), and two flag
// bits, whether that one is the cosine and whether the other is negative. The other is
// sqrt(1 - minor^2) with that sign, within 4 x 2^-24 of the halves' value (the bound in frame.cpp
// says why). Half the bytes of the halves, laid out in the order the fast sums read them, so that
// a frame reads them as one stream: group after group, in each group one row of
// KERNEL_GROUP_COLUMNS minors per distance from the farthest down to 0; and beside them, in the
// same order, MINOR_FLAG_WORDS words of flags per row: the cosine bits of lanes 0-15, 16-31 and
// 32-47, then the negative bits, lane l in bit l % 16. Lanes past `columns` hold zeros and no
// flags.
struct KernelTables {
    int32_t columns = 0;        // C0: rows per table
    int32_t length = 0;         // N0: elements per row
    std::vector<float> window;  // N0 factors, one per element: the window, or ones when unwindowed
    // Unwindowed cosines and sines at distances 0 .. HalfLength() - 1.
    std::vector<float, LargePageAllocator<float>> halves;
    // Of each cosine and sine pair in `halves`, the one smaller in magnitude, and its flags.
    std::vector<float, LargePageAllocator<float>> minors;
    std::vector<uint16_t> minorFlags;

    // The element at c = 0.
    int32_t Centre() const { return length / 2; }

    // Distances from the centre that occur: 0 .. length / 2 (-length / 2 .. length / 2 - 1 for
    // an even length, -length / 2 .. length / 2 for an odd one).
    int32_t HalfLength() const { return length / 2 + 1; }

    // Element k of `column`'s windowed rows, as one float multiplication.
    float Cosine(int32_t column, int32_t k) const {
        return window[static_cast<size_t>(k)] * halves[Index(column, Distance(k), 0)];
    }
    float Sine(int32_t column, int32_t k) const {
        const float value = window[static_cast<size_t>(k)] * halves[Index(column, Distance(k), 1)];
        return k < Centre() ? -value : value;
    }

    // |c| of element k.
    int32_t Distance(int32_t k) const { return k < Centre() ? Centre() - k : k - Centre(); }

    // The group that starts at `firstColumn`, a multiple of KERNEL_GROUP_COLUMNS.
    const float* Group(int32_t firstColumn) const { return halves.data() + Index(firstColumn, 0, 0); }

    // Position of the unwindowed value of `column` at `distance` in table 0 (cosine) or 1 (sine).
    size_t Index(int32_t column, int32_t distance, int32_t table) const {
        const size_t lane = static_cast<size_t>(column % KERNEL_GROUP_COLUMNS);
        return (Step(column, distance) * 2 + static_cast<size_t>(table)) * KERNEL_GROUP_COLUMNS + lane;
    }

    // Position of the minor of `column` at `distance`, and of the first flag word of its group there.
    size_t MinorIndex(int32_t column, int32_t distance) const {
        return Step(column, HalfLength() - 1 - distance) * KERNEL_GROUP_COLUMNS +
               static_cast<size_t>(column % KERNEL_GROUP_COLUMNS);
    }
    size_t FlagIndex(int32_t column, int32_t distance) const {
        return Step(column, HalfLength() - 1 - distance) * MINOR_FLAG_WORDS;
    }

    // The group's row `distance` (or, for the minors, the row that many from the group's first),
    // counted over all groups.
    size_t Step(int32_t column, int32_t distance) const {
        const size_t group = static_cast<size_t>(column / KERNEL_GROUP_COLUMNS);
        return group * static_cast<size_t>(HalfLength()) + static_cast<size_t>(distance);
    }
};

struct AnalysisTables {
    std::vector<float> window;  // N0 values of sin^2(pi k / (N0 - 1)) / 32768
    KernelTables kernels;
};

// For each column, the smallest row (highest point) its trace has reached since start. Entries
// only ever decrease.
struct PeakHoldTrace {
    std::vector<int32_t> rows;
};

// The strongest column of one frame. Level 0 and frequency 0 mean no column rose above 0; column
// and row are then 0 and the view height.
struct SpectrumPeak {
    int32_t column = 0;
    int32_t row = 0;
    float level = 0.0f;
    float frequency = 0.0f;  // whole hertz
};

struct FrameResult {
    std::vector<int32_t> rows;  // one trace row per analysed column, in column order
    SpectrumPeak peak;
};

// ---------------------------------------------------------------------------------------------
// Plot scales (any thread)

// ln(x) / ln(10) with each logarithm and the quotient rounded to float.
float Log10f(float x);

// Pixel column of frequency f (Hz) in a view `width` pixels wide; 10 Hz -> 0, 10 kHz -> width.
int32_t FrequencyToX(float frequencyHz, int32_t width);

// Analysis frequency (Hz) of column `column` in [0, width); column 0 is exactly 10 Hz.
float ColumnFrequency(int32_t column, int32_t width);

// Row of `level` in `rect`: level 0 -> H, level 0.1 -> 0, louder -> negative (never clamped).
int32_t LevelToY(float level, const ViewRect& rect);

// Row of `volts` in `rect`, through the level volts / 5.722.
int32_t VoltsToY(float volts, const ViewRect& rect);

// Millivolts of `level`: level x 5.722 x 1000, rounded to float.
float LevelToMillivolts(float level);

// Kilohertz of `frequencyHz`, times the float 0.001, left in double for the formatter.
double HzToKhz(float frequencyHz);

// ---------------------------------------------------------------------------------------------
// Analysis tables (UI thread)

// The window table: built from `count` and `scale` on the first call, returned unchanged after.
const std::vector<float>& BuildWindowTable(int32_t count, float scale);

// The kernel tables: built on the first call (unwindowed when `window` is null), returned
// unchanged after, whatever the arguments.
const KernelTables& BuildKernelTables(float fminHz, float fmaxHz, int32_t columns, int32_t length,
                                      const std::vector<float>* window);

// The kept kernel tables' two large stores (the halves and the minors), each in whole blocks of
// LARGE_PAGE_BYTES; empty before the first frame. For the caller that asks the system to back
// them with large pages.
std::array<std::span<const std::byte>, 2> KernelTablesMemory();

// Forgets the tables so the next frame builds them anew; for tests and benchmarks only.
void ReleaseAnalysisTables();

// ---------------------------------------------------------------------------------------------
// How frames are analysed (main thread, before the first frame)

// Honours two environment variables: QUORIN_ANALYSIS_ISA (avx512, avx2, sse2, neon or portable)
// names the instruction set whose sums frames run, instead of the widest this machine has; and
// QUORIN_ANALYSIS=exact makes frames run every column's exact sums, none of the fast ones. Every
// choice gives the same frames, bit for bit. Returns nothing, or the line that says why it cannot
// honour them: a value it does not know, or an instruction set this processor lacks.
std::optional<std::string> ChooseAnalysisFromEnvironment();

// ---------------------------------------------------------------------------------------------
// Frame analysis (UI thread)

// A trace with `rect`'s width entries, each at the view height.
PeakHoldTrace MakePeakHoldTrace(const ViewRect& rect);

// Analyses one block into `result` (no allocation once its rows have grown to the view width)
// and lowers `peakHold` where this frame rose above it: every row, the peak and its level are
// those of every column's exact sums, which run only where the fast ones leave a doubt (for every
// column where ChooseAnalysisFromEnvironment was asked for the exact sums). The first
// call builds the tables with this block's length and this view's width; a later block or view
// larger than the tables is analysed over the tables' length and width only. An empty block or
// view gives no rows.
void AnalyseFrame(std::span<const int16_t> samples, const ViewRect& rect, PeakHoldTrace& peakHold,
                  FrameResult& result);
