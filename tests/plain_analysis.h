// The frame analysis as a plain column-by-column loop over row-major kernels: the reference the
// shipped analysis must match bit for bit. And the frame with every column's exact sums from the
// shipped tables, as quorin computed every frame before its fast sums: the baseline the frame's
// benchmark is measured against.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/internal.h"

struct PlainKernels {
    std::vector<std::vector<float>> cosine;  // one row of `length` values per column
    std::vector<std::vector<float>> sine;
};

// Row-major kernels computed element by element from their definition, with no use of the
// shipped tables' layout or symmetry: element k of row j is, at time index c = k - length / 2,
// v = single(cos or sin(single(single(c x sample period) x (f[j] x 2 pi)))), then, when a window
// is given, single(window[k] x v).
inline PlainKernels DirectKernelRows(float fminHz, float fmaxHz, int32_t columns, int32_t length,
                                     const std::vector<float>* window) {
    PlainKernels rows;
    for (int32_t j = 0; j < columns; ++j) {
        const double omega = static_cast<double>(LogSpacedFrequency(j, columns, fminHz, fmaxHz)) *
                             static_cast<double>(TWO_PI_F);
        auto& cosine = rows.cosine.emplace_back(static_cast<size_t>(length));
        auto& sine = rows.sine.emplace_back(static_cast<size_t>(length));
        for (int32_t k = 0; k < length; ++k) {
            const int32_t c = k - length / 2;
            const float tau = static_cast<float>(c * static_cast<double>(SAMPLE_PERIOD_S));
            const float phi = static_cast<float>(static_cast<double>(tau) * omega);
            float cosineValue = static_cast<float>(std::cos(static_cast<double>(phi)));
            float sineValue = static_cast<float>(std::sin(static_cast<double>(phi)));
            if (window != nullptr) {
                const double w = (*window)[static_cast<size_t>(k)];
                cosineValue = static_cast<float>(w * static_cast<double>(cosineValue));
                sineValue = static_cast<float>(w * static_cast<double>(sineValue));
            }
            cosine[static_cast<size_t>(k)] = cosineValue;
            sine[static_cast<size_t>(k)] = sineValue;
        }
    }
    return rows;
}

struct ColumnSums {
    float re = 0.0f;
    float im = 0.0f;
};

// One column's correlation sums over samples 0 .. n - 1, rounded to float after every addition.
inline ColumnSums PlainColumnSums(std::span<const int16_t> samples, int32_t n,
                                  const std::vector<float>& cosine, const std::vector<float>& sine) {
    ColumnSums sums;
    for (int32_t k = 0; k < n; ++k) {
        // Each product of two floats is exact in double; only the running sum is rounded.
        const float x = static_cast<float>(samples[static_cast<size_t>(k)]);
        sums.re =
            static_cast<float>(static_cast<double>(sums.re) +
                               static_cast<double>(cosine[static_cast<size_t>(k)]) * static_cast<double>(x));
        sums.im =
            static_cast<float>(static_cast<double>(sums.im) +
                               static_cast<double>(x) * static_cast<double>(sine[static_cast<size_t>(k)]));
    }
    return sums;
}

// The level of a column's sums over `n` samples.
inline float PlainLevel(float re, float im, int32_t n) {
    const float power = static_cast<float>(static_cast<double>(im) * static_cast<double>(im) +
                                           static_cast<double>(re) * static_cast<double>(re));
    const float magnitude = static_cast<float>(std::sqrt(static_cast<double>(power)));
    return static_cast<float>(static_cast<double>(magnitude) / static_cast<double>(static_cast<float>(n)));
}

// AnalyseFrame over `kernels` (built already), one column at a time.
inline void PlainAnalyseFrame(std::span<const int16_t> samples, const ViewRect& rect,
                              const PlainKernels& kernels, PeakHoldTrace& peakHold, FrameResult& result) {
    const int32_t length = kernels.cosine.empty() ? 0 : static_cast<int32_t>(kernels.cosine[0].size());
    const int32_t n = std::min(static_cast<int32_t>(samples.size()), length);
    const int32_t columns = std::min({rect.Width(), static_cast<int32_t>(kernels.cosine.size()),
                                      static_cast<int32_t>(peakHold.rows.size())});
    result.rows.resize(static_cast<size_t>(std::max(columns, 0)));
    result.peak = SpectrumPeak{0, LevelToY(0.0f, rect), 0.0f, 0.0f};

    for (int32_t i = 0; i < columns; ++i) {
        const float frequencyHz = ColumnFrequency(i, rect.Width());
        const int32_t wholeHz = static_cast<int32_t>(frequencyHz);
        const auto [re, im] = PlainColumnSums(samples, n, kernels.cosine[static_cast<size_t>(i)],
                                              kernels.sine[static_cast<size_t>(i)]);
        const float level = PlainLevel(re, im, n);
        const int32_t row = LevelToY(level, rect);

        int32_t& held = peakHold.rows[static_cast<size_t>(i)];
        held = std::min(held, row);
        result.rows[static_cast<size_t>(i)] = row;
        if (level > result.peak.level) {
            result.peak = SpectrumPeak{i, row, level, static_cast<float>(wholeHz)};
        }
    }
}

// AnalyseFrame with every column's exact sums, a kernel group at a time (ActiveKernelSums().group),
// over the kept tables (built on the first call as AnalyseFrame builds them), for a block of at
// least one sample and a view at least one column wide; each column's level also into `levels`
// when given.
inline void ExactAnalyseFrame(std::span<const int16_t> samples, const ViewRect& rect, PeakHoldTrace& peakHold,
                              FrameResult& result, std::vector<float>* levels = nullptr) {
    result.peak = SpectrumPeak{0, LevelToY(0.0f, rect), 0.0f, 0.0f};
    const int32_t blockLength = static_cast<int32_t>(samples.size());
    const std::vector<float>& window = BuildWindowTable(blockLength, WINDOW_SCALE);
    const KernelTables& kernels = BuildKernelTables(
        FMIN_HZ, FMAX_HZ, rect.Width(), std::min(blockLength, static_cast<int32_t>(window.size())), &window);
    const int32_t n = std::min(blockLength, kernels.length);
    const int32_t columns =
        std::min({rect.Width(), kernels.columns, static_cast<int32_t>(peakHold.rows.size())});
    result.rows.resize(static_cast<size_t>(columns));
    if (levels != nullptr) {
        levels->resize(static_cast<size_t>(columns));
    }
    for (int32_t first = 0; first < columns; first += KERNEL_GROUP_COLUMNS) {
        float re[KERNEL_GROUP_COLUMNS];
        float im[KERNEL_GROUP_COLUMNS];
        ActiveKernelSums().group(kernels, first, samples.data(), n, re, im);
        for (int32_t i = first; i < std::min(columns, first + KERNEL_GROUP_COLUMNS); ++i) {
            const float level = PlainLevel(re[i - first], im[i - first], n);
            if (levels != nullptr) {
                (*levels)[static_cast<size_t>(i)] = level;
            }
            const int32_t row = LevelToY(level, rect);
            int32_t& held = peakHold.rows[static_cast<size_t>(i)];
            held = std::min(held, row);
            result.rows[static_cast<size_t>(i)] = row;
            if (level > result.peak.level) {
                result.peak = SpectrumPeak{i, row, level, 0.0f};
            }
        }
    }
    if (result.peak.level > 0.0f) {
        result.peak.frequency =
            static_cast<float>(static_cast<int32_t>(ColumnFrequency(result.peak.column, rect.Width())));
    }
}
