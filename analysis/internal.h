// Pieces shared by the analysis sources and its tests; not part of the subsystem's interface.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/analysis.h"

// Frequency (Hz) of entry `index` of `count` entries spaced logarithmically from fminHz up to,
// not including, fmaxHz. View columns and kernel rows both come from here, so they agree.
float LogSpacedFrequency(int32_t index, int32_t count, float fminHz, float fmaxHz);

// The instruction sets the kernel sums are written for: plain C++ for any processor, then x86-64's
// baseline and its wider extensions, then 64-bit ARM's.
enum class KernelSumPath { PORTABLE, SSE2, AVX2, AVX512, NEON };
constexpr KernelSumPath KERNEL_SUM_PATHS[] = {KernelSumPath::PORTABLE, KernelSumPath::SSE2,
                                              KernelSumPath::AVX2, KernelSumPath::AVX512,
                                              KernelSumPath::NEON};

// Running sums of the kernel group that starts at column `firstColumn` over samples 0 .. n - 1,
// n at most kernels.length: for each of the group's KERNEL_GROUP_COLUMNS columns, re = sum of
// cosine x sample and im = sum of sine x sample, each kernel value formed as KernelTables::Cosine
// and Sine form it, each product exact in double and each sum rounded to float after every
// addition, in sample order. Any thread.
using KernelGroupSums = void (*)(const KernelTables& kernels, int32_t firstColumn, const int16_t* samples,
                                 int32_t n, float* re, float* im);

// The same sums for 1 to EXACT_WINDOWS windows of EXACT_WINDOW_COLUMNS neighbouring columns each,
// window w from column firstColumns[w] on, all of it in that column's group (so at most
// KERNEL_GROUP_COLUMNS - EXACT_WINDOW_COLUMNS into it): the same bits as KernelGroupSums gives
// those columns, window w's in re and im from w x EXACT_WINDOW_COLUMNS on. Any thread.
constexpr int32_t EXACT_WINDOW_COLUMNS = 8;
constexpr int32_t EXACT_WINDOWS = 4;
using KernelWindowSums = void (*)(const KernelTables& kernels, const int32_t* firstColumns, int32_t count,
                                  const int16_t* samples, int32_t n, float* re, float* im);

// The fast sums walk the distances from the outside in, and note their partial sums' magnitudes
// once every FAST_CHUNK_STEPS distances.
constexpr int32_t FAST_CHUNK_STEPS = 16;

// The fast sums of one kernel group, lane by lane (lane l is column firstColumn + l).
struct FastGroupSums {
    float re[KERNEL_GROUP_COLUMNS];  // the cosine sum
    float im[KERNEL_GROUP_COLUMNS];  // the sine sum
    // For each sum, the total over the chunk ends of |partial sum before the centre| + |partial
    // sum from the centre on|, each total rounded to float.
    float reChunkMagnitudes[KERNEL_GROUP_COLUMNS];
    float imChunkMagnitudes[KERNEL_GROUP_COLUMNS];
};

// The group's sums in single precision, close to the exact ones by the bound that frame.cpp
// derives: for d = kernels.HalfLength() - 1 down to 0, two sums per kernel, one over before[d]
// (the windowed sample at distance d before the centre, or 0) and one over after[d] (at distance
// d from the centre on, or 0), each step one float product and one float addition or one fused
// multiply-add, the unwindowed cosine or sine taken from the halves or recovered from the minor to
// within 4 x 2^-24; re and im are the two sums' float sum. At every
// FAST_CHUNK_STEPS distances counted from the first, and after the last, the chunk magnitudes
// gain |before sum| + |after sum|. Any thread.
using FastKernelGroupSums = void (*)(const KernelTables& kernels, int32_t firstColumn, const float* before,
                                     const float* after, FastGroupSums& sums);

// The sums one instruction set runs, and what its walks cost, each measured on a frame of the
// program (480 x 2205 tables read from memory) in units of one group's exact sums: a frame
// weighs them to choose between the fast sums, the exact sums of a few windows and the exact sums
// of whole groups (frame.cpp).
struct KernelSumFunctions {
    KernelGroupSums group = nullptr;
    KernelWindowSums windows = nullptr;
    FastKernelGroupSums fast = nullptr;
    double fastGroupCost = 0.0;  // the fast sums of one group
    double windowCost = 0.0;     // the exact sums of one window, in a walk of EXACT_WINDOWS of them
};

// Each path's sums, from its own source (sums_portable.cpp, sums_sse2.cpp, ...). A path's source
// is empty on an architecture without its instruction set, and nothing there calls it.
KernelSumFunctions PortableSums();
KernelSumFunctions Sse2Sums();
KernelSumFunctions Avx2Sums();
KernelSumFunctions Avx512Sums();
KernelSumFunctions NeonSums();

// The path's name as QUORIN_ANALYSIS_ISA spells it: "portable", "sse2", "avx2", "avx512", "neon".
const char* KernelSumPathName(KernelSumPath path);

// Whether this machine (processor and operating system) runs `path`. Any thread.
bool KernelSumPathSupported(KernelSumPath path);

// The widest path this machine runs. Any thread.
KernelSumPath WidestKernelSumPath();

// Makes later frames use `path`; returns false and changes nothing when it is not supported.
// UI thread.
bool UseKernelSumPath(KernelSumPath path);

// Makes later frames run every column's exact sums (true) or the fast sums first (false, the
// default). UI thread.
void UseExactSumsOnly(bool exactOnly);

// Whether frames run every column's exact sums. UI thread.
bool ExactSumsOnly();

// The sums the frame analysis uses: the widest supported path unless UseKernelSumPath chose
// another. UI thread.
const KernelSumFunctions& ActiveKernelSums();

// Working memory of the frame analysis, made with the tables so that no frame allocates.
struct FrameScratch {
    std::vector<float> before;        // HalfLength(): the windowed sample at each distance before the centre
    std::vector<float> after;         // HalfLength(): the same from the centre on
    std::vector<float> lower;         // per column of the last frame: a level the exact one is not below
    std::vector<float> upper;         // per column of the last frame: a level the exact one is not above
    std::vector<uint8_t> rowInDoubt;  // per column: 1 where the bounds straddle a row boundary
    std::vector<uint8_t> exact;    // per column: 1 where the last frame took the exact level (lower = upper)
    std::vector<int32_t> windows;  // first columns of the windows whose exact sums a frame runs
    std::vector<int32_t> doneGroups;  // the groups whose fast sums a frame ran, in the order run
    int32_t exactColumns = 0;         // how many columns the last frame took the exact level of
    int32_t firstGroup = 0;           // the group the next frame's fast sums start with: the last peak's
};

// Scratch sized for `kernels`. UI thread, with the tables.
FrameScratch MakeFrameScratch(const KernelTables& kernels);

// The scratch made with the kept tables; BuildKernelTables must have run. UI thread.
FrameScratch& KeptFrameScratch();
