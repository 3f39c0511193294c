#include <algorithm>
#include <cmath>

#include "analysis/analysis.h"

PeakHoldTrace MakePeakHoldTrace(const ViewRect& rect) {
    return PeakHoldTrace{std::vector<int32_t>(static_cast<size_t>(std::max(rect.Width(), 0)), rect.Height())};
}

void AnalyseFrame(std::span<const int16_t> samples, const ViewRect& rect, PeakHoldTrace& peakHold,
                  FrameResult& result) {
    const int32_t blockLength = static_cast<int32_t>(samples.size());
    const std::vector<float>& window = BuildWindowTable(blockLength, WINDOW_SCALE);
    const KernelTables& kernels = BuildKernelTables(FMIN_HZ, FMAX_HZ, rect.Width(), blockLength, &window);

    // Tables are never rebuilt: a longer block or a wider view is analysed within them.
    const int32_t n = std::min(blockLength, kernels.length);
    const int32_t columns = std::min({rect.Width(), kernels.columns, static_cast<int32_t>(peakHold.rows.size())});

    result.rows.resize(static_cast<size_t>(columns));
    result.peak = SpectrumPeak{0, LevelToY(0.0f, rect), 0.0f, 0.0f};

    for (int32_t i = 0; i < columns; ++i) {
        const float frequencyHz = ColumnFrequency(i, rect.Width());
        const int32_t wholeHz = static_cast<int32_t>(frequencyHz);
        const std::vector<float>& cosine = kernels.cosine[static_cast<size_t>(i)];
        const std::vector<float>& sine = kernels.sine[static_cast<size_t>(i)];

        float re = 0.0f;
        float im = 0.0f;
        for (int32_t k = 0; k < n; ++k) {
            // Each product of two floats is exact in double; only the running sum is rounded.
            const float x = static_cast<float>(samples[static_cast<size_t>(k)]);
            re = static_cast<float>(static_cast<double>(re) +
                                    static_cast<double>(cosine[static_cast<size_t>(k)]) * static_cast<double>(x));
            im = static_cast<float>(static_cast<double>(im) +
                                    static_cast<double>(x) * static_cast<double>(sine[static_cast<size_t>(k)]));
        }
        const float power = static_cast<float>(static_cast<double>(im) * static_cast<double>(im) +
                                               static_cast<double>(re) * static_cast<double>(re));
        const float magnitude = static_cast<float>(std::sqrt(static_cast<double>(power)));
        const float level = static_cast<float>(static_cast<double>(magnitude) / static_cast<double>(static_cast<float>(n)));
        const int32_t row = LevelToY(level, rect);

        int32_t& held = peakHold.rows[static_cast<size_t>(i)];
        held = std::min(held, row);
        result.rows[static_cast<size_t>(i)] = row;
        if (level > result.peak.level) {
            result.peak = SpectrumPeak{i, row, level, static_cast<float>(wholeHz)};
        }
    }
}
