// Pieces shared by the analysis sources and its tests; not part of the subsystem's interface.
#pragma once

#include <cstdint>

#include "analysis/analysis.h"

// Frequency (Hz) of entry `index` of `count` entries spaced logarithmically from fminHz up to,
// not including, fmaxHz. View columns and kernel rows both come from here, so they agree.
float LogSpacedFrequency(int32_t index, int32_t count, float fminHz, float fmaxHz);

// The instruction sets the kernel sums are written for, narrowest first.
enum class KernelSumPath { PORTABLE, AVX2, AVX512 };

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

// The sums one instruction set runs.
struct KernelSumFunctions {
    KernelGroupSums group = nullptr;
    KernelWindowSums windows = nullptr;
};

// Whether this machine (processor and operating system) runs `path`. Any thread.
bool KernelSumPathSupported(KernelSumPath path);

// The widest path this machine runs. Any thread.
KernelSumPath WidestKernelSumPath();

// Makes later frames use `path`; returns false and changes nothing when it is not supported.
// For tests. UI thread.
bool UseKernelSumPath(KernelSumPath path);

// The sums the frame analysis uses: the widest supported path unless UseKernelSumPath chose
// another. UI thread.
const KernelSumFunctions& ActiveKernelSums();
