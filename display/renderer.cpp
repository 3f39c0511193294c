#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "capture/capture.h"
#include "display/display.h"
#include "platform/debug_output.h"
#include "platform/font.h"
#include "platform/memory.h"

int32_t g_framesDrawn = 0;

namespace {

// Benchmark builds only: each frame's time from the block's store to its copy to the window.
constexpr bool TRACE_LATENCY = QUORIN_LATENCY_TRACE;

// A polyline through (i, rows[i]) with the selected pen; the last point is left out.
void DrawTrace(Surface& surface, std::span<const int32_t> rows) {
    if (rows.empty()) {
        return;
    }
    surface.MoveTo(0, rows[0]);
    for (size_t i = 1; i < rows.size(); ++i) {
        surface.LineTo(static_cast<int32_t>(i), rows[i]);
    }
}

// Every 20th frame: the share of delivered blocks that were drawn, in percent.
void WriteDiagnosticLine(int32_t framesDrawn, int32_t buffersReceived) {
    // frames x 100 leaves the 32-bit range after about 21.5 million frames (12 days at 20 a
    // second), so the share is computed in 64 bits. A frame is drawn only after a block arrived,
    // so the divisor is 0 only if that order was broken; the line then reads 0.
    const int64_t percent = buffersReceived > 0 ? int64_t{framesDrawn} * 100 / buffersReceived : 0;
    char line[64];
    std::snprintf(line, sizeof line, "processed buffers : %" PRId64 "%% \n", percent);
    OutputDebugLine(line);
}

}  // namespace

BackBuffer::BackBuffer(int32_t widthPx, int32_t heightPx, const Font* font)
    : m_image(widthPx, heightPx, font), m_grid(widthPx, heightPx, font) {}

Surface& BackBuffer::StartFrame(const ViewRect& rect, Surface* target) {
    if (m_gridRect != rect) {
        m_grid.FillRect({0, 0, m_grid.Width(), m_grid.Height()}, Brush(BACKGROUND_COLORREF));
        const GridPens pens{Pen(PenWidth::ONE_PX, DECADE_COLORREF), Pen(PenWidth::ONE_PX, KILOHERTZ_COLORREF),
                            Pen(PenWidth::ONE_PX, MINOR_COLORREF)};
        DrawGrid(m_grid, rect, pens);
        m_gridRect = rect;
    }
    Surface& image =
        target && target->Width() == m_grid.Width() && target->Height() == m_grid.Height() ? *target : m_image;
    image.CopyPixelsFrom(m_grid);
    return image;
}

PeakLabelText FormatPeakLabel(const SpectrumPeak& peak) {
    PeakLabelText text{};
    std::snprintf(text.data(), text.size(), "%3.0fmV @ %4.3f kHz",
                  static_cast<double>(LevelToMillivolts(peak.level)), HzToKhz(peak.frequency));
    return text;
}

void DrawPeakMarkerAndLabel(Surface& surface, const SpectrumPeak& peak) {
    surface.FillRect({peak.column - 1, peak.row - 1, peak.column + 1, peak.row + 1}, Brush(MARKER_COLORREF));
    // Near the left edge the label keeps its full width on the surface; at the right and the top
    // nothing holds it back and the surface clips it.
    const int32_t centre = std::max(peak.column, 70);
    surface.DrawText(FormatPeakLabel(peak).data(), {centre - 70, peak.row - 20, centre + 70, peak.row},
                     TextAlign::CENTRE);
}

Surface& BeginFrame(BackBuffer& buffer, const ViewRect& rect, const PeakHoldTrace& peakHold, Surface* target) {
    Surface& surface = buffer.StartFrame(rect, target);
    const Pen previous = surface.SelectPen(Pen(PenWidth::TWO_PX, PEAK_HOLD_COLORREF));
    DrawTrace(surface, peakHold.rows);
    surface.SelectPen(previous);
    return surface;
}

void FinishFrame(Surface& surface, const FrameResult& result) {
    const Pen previous = surface.SelectPen(Pen(PenWidth::ONE_PX, TRACE_COLORREF));
    DrawTrace(surface, result.rows);
    surface.SelectPen(previous);
    DrawPeakMarkerAndLabel(surface, result.peak);
}

Surface& RenderFrame(BackBuffer& buffer, const ViewRect& rect, std::span<const int16_t> samples,
                     PeakHoldTrace& peakHold, FrameResult& result, Surface* target) {
    Surface& surface = BeginFrame(buffer, rect, peakHold, target);
    AnalyseFrame(samples, rect, peakHold, result);
    FinishFrame(surface, result);
    return surface;
}

BackBuffer& GetBackBuffer(int32_t widthPx, int32_t heightPx) {
    static BackBuffer buffer(widthPx, heightPx, SystemFont());
    return buffer;
}

void DrawSpectrumFrame(PaintDevice& paintDC, const ViewRect& rect, PeakHoldTrace& peakHold) {
    // Owned by the renderer and reused: the frame analyses its own copy of the block, and once
    // the result's rows have grown to the view width no frame allocates.
    static std::array<int16_t, CAPTURE_BUFFER_SAMPLES> block{};
    static FrameResult result;

    std::chrono::steady_clock::time_point storedAt;
    const int32_t count = TakeLatestBlock(block, &storedAt);
    if (count <= 0) {
        return;
    }
    ++g_framesDrawn;
    if (g_framesDrawn % 20 == 0) {
        WriteDiagnosticLine(g_framesDrawn, g_buffersReceived.load());
    }
    BackBuffer& buffer = GetBackBuffer(rect.Width(), rect.Height());
    // Drawn in place where the window has a picture of its own: no copy of the finished frame.
    const Surface& frame = RenderFrame(buffer, rect, std::span<const int16_t>(block.data(), static_cast<size_t>(count)),
                                       peakHold, result, paintDC.WindowSurface());
    if (g_framesDrawn == 1) {
        // The first frame built the kernel tables; every later one reads them all from memory.
        for (const std::span<const std::byte> memory : KernelTablesMemory()) {
            AdviseLargePages(memory);
        }
    }
    paintDC.CopyFromSurface(frame);
    if constexpr (TRACE_LATENCY) {
        const auto latency = std::chrono::steady_clock::now() - storedAt;
        char line[64];
        std::snprintf(
            line, sizeof line, "block-to-screen %lld us\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(latency).count()));
        OutputDebugLine(line);
    }
}
