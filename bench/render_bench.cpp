#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "display/display.h"
#include "platform/font.h"

namespace {

// Stands in for the window: takes the finished image in one copy.
class CopyingPaintDevice : public PaintDevice {
public:
    CopyingPaintDevice(int32_t width, int32_t height) : m_pixels(static_cast<size_t>(width) * height) {}
    int32_t Dpi() const override { return BASE_DPI; }
    void CopyFromSurface(const Surface& surface) override {
        std::copy_n(surface.Pixels(), m_pixels.size(), m_pixels.begin());
        benchmark::DoNotOptimize(m_pixels.data());
    }

private:
    std::vector<uint32_t> m_pixels;
};

// One frame without the analysis: the grid copied in, the peak-hold trace, the spectrum trace,
// the peak's marker and label, and the copy to the window; and the same with the pointer's
// cursor line and readout.
void BM_RenderFrame(benchmark::State& state) {
    const ViewRect rect{0, 0, static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1))};
    const std::optional<Font> pinned = Font::Load(
        FontFile{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0}, DialogFontPixelSize(BASE_DPI));
    BackBuffer buffer(rect.Width(), rect.Height(), pinned ? &*pinned : SystemFont(BASE_DPI));
    CopyingPaintDevice device(rect.Width(), rect.Height());

    // A realistic frame: a 1 kHz tone over a peak-hold trace raised by an earlier louder frame.
    std::vector<int16_t> block(2205);
    for (size_t k = 0; k < block.size(); ++k) {
        block[k] = static_cast<int16_t>(std::lround(13107.0 * std::sin(2.0 * M_PI * 1000.0 * k / 44100.0)));
    }
    ReleaseAnalysisTables();
    PeakHoldTrace peakHold = MakePeakHoldTrace(rect);
    FrameResult result;
    AnalyseFrame(block, rect, peakHold, result);
    for (int32_t& row : peakHold.rows) {
        row = std::max(row - 20, 0);
    }
    BeginFrame(buffer, rect, peakHold);  // the grid is drawn once, before timing

    // With the third argument 1, the pointer over column 330: its cursor line, and its readout with
    // the exact sums of its column.
    const FrameOverlay overlay = state.range(2) != 0 ? FrameOverlay{330, false} : FrameOverlay{};
    for (auto _ : state) {
        Surface& surface = BeginFrame(buffer, rect, peakHold, nullptr, overlay);
        FinishFrame(surface, rect, result, PointerReadout(block, rect, overlay));
        device.CopyFromSurface(buffer.Image());
    }
    ReleaseAnalysisTables();
}
BENCHMARK(BM_RenderFrame)->Args({480, 325, 0})->Args({480, 325, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
