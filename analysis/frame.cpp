#include <algorithm>
#include <cmath>

#include "analysis/analysis.h"
#include "analysis/internal.h"

PeakHoldTrace MakePeakHoldTrace(const ViewRect& rect) {
    return PeakHoldTrace{std::vector<int32_t>(static_cast<size_t>(std::max(rect.Width(), 0)), rect.Height())};
}

void AnalyseFrame(std::span<const int16_t> samples, const ViewRect& rect, PeakHoldTrace& peakHold,
                  FrameResult& result) {
    result.peak = SpectrumPeak{0, LevelToY(0.0f, rect), 0.0f, 0.0f};
    // Nothing to measure: an empty block would divide 0 by 0, and building the tables now would
    // bake an empty size into them for good.
    if (samples.empty() || rect.Width() <= 0) {
        result.rows.clear();
        return;
    }
    const int32_t blockLength = static_cast<int32_t>(samples.size());
    const std::vector<float>& window = BuildWindowTable(blockLength, WINDOW_SCALE);
    const int32_t kernelLength = std::min(blockLength, static_cast<int32_t>(window.size()));
    const KernelTables& kernels = BuildKernelTables(FMIN_HZ, FMAX_HZ, rect.Width(), kernelLength, &window);

    // Tables are never rebuilt: a longer block or a wider view is analysed within them.
    const int32_t n = std::min(blockLength, kernels.length);
    const int32_t columns =
        std::min({rect.Width(), kernels.columns, static_cast<int32_t>(peakHold.rows.size())});
    result.rows.resize(static_cast<size_t>(columns));

    const KernelGroupSums sumGroup = ActiveKernelSums().group;
    for (int32_t first = 0; first < columns; first += KERNEL_GROUP_COLUMNS) {
        float re[KERNEL_GROUP_COLUMNS];
        float im[KERNEL_GROUP_COLUMNS];
        sumGroup(kernels, first, samples.data(), n, re, im);

        const int32_t lanes = std::min(KERNEL_GROUP_COLUMNS, columns - first);
        for (int32_t lane = 0; lane < lanes; ++lane) {
            const int32_t i = first + lane;
            const double power = static_cast<double>(im[lane]) * static_cast<double>(im[lane]) +
                                 static_cast<double>(re[lane]) * static_cast<double>(re[lane]);
            const float magnitude =
                static_cast<float>(std::sqrt(static_cast<double>(static_cast<float>(power))));
            const float level = static_cast<float>(static_cast<double>(magnitude) /
                                                   static_cast<double>(static_cast<float>(n)));
            const int32_t row = LevelToY(level, rect);

            int32_t& held = peakHold.rows[static_cast<size_t>(i)];
            held = std::min(held, row);
            result.rows[static_cast<size_t>(i)] = row;
            // Strictly greater: of equal levels the lower column keeps the peak.
            if (level > result.peak.level) {
                result.peak = SpectrumPeak{i, row, level, 0.0f};
            }
        }
    }
    // Only the winning column's frequency is needed, so its power and logarithms run once.
    if (result.peak.level > 0.0f) {
        result.peak.frequency =
            static_cast<float>(static_cast<int32_t>(ColumnFrequency(result.peak.column, rect.Width())));
    }
}
