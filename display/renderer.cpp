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

// Benchmark builds only (bench/live-cpu reads what they write): what the frames cost, in CPU time
// and in time from the block's store to its copy to the window, written every 20 frames. Lines
// rather than one per frame: a write to standard error costs about 30 us and wakes its reader.
constexpr bool TRACE_COST = QUORIN_LATENCY_TRACE;
constexpr int32_t TRACE_FRAMES_PER_LINE = 20;

struct FrameCostTrace {
    int64_t analysisCpuNs = 0;  // the analyses' own CPU time in the frames since the last line
    std::array<int64_t, TRACE_FRAMES_PER_LINE> latenciesUs{};
    int32_t frames = 0;  // frames since the last line
    // The UI thread's and the capture threads' CPU time, and the blocks received, at the last
    // line; negative before it.
    int64_t uiCpuNs = -1;
    int64_t captureCpuNs = -1;
    int32_t buffersReceived = -1;
};

FrameCostTrace g_frameCost;  // UI thread

// Rounds `totalNs` over `frames` frames to whole microseconds a frame.
long long MicrosecondsPerFrame(int64_t totalNs, int32_t frames) {
    return static_cast<long long>((totalNs / frames + 500) / 1000);
}

// After the copy of a frame whose block was stored at `storedAt`: notes the frame's latency and,
// every 20th frame, writes the blocks received meanwhile, the latencies and the frames' cost. The
// first 20 frames (start-up and the tables' build) only start the count.
void TraceFrameCost(std::chrono::steady_clock::time_point storedAt) {
    g_frameCost.latenciesUs[static_cast<size_t>(g_frameCost.frames++)] =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - storedAt)
            .count();
    if (g_frameCost.frames < TRACE_FRAMES_PER_LINE) {
        return;
    }
    const int64_t uiCpuNs = ThreadCpuTimeNs();
    const int64_t captureCpuNs = CaptureThreadsCpuTimeNs();
    const int32_t buffersReceived = g_buffersReceived.load();
    if (g_frameCost.uiCpuNs >= 0) {
        // Latencies first: a reader that takes its measure at the cost line has them all by then.
        char text[512];
        int length = std::snprintf(text, sizeof text, "blocks received %d, block-to-screen us:",
                                   buffersReceived - g_frameCost.buffersReceived);
        for (const int64_t latencyUs : g_frameCost.latenciesUs) {
            length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), " %lld",
                                    static_cast<long long>(latencyUs));
        }
        std::snprintf(text + length, sizeof text - static_cast<size_t>(length),
                      "\nframe cost: analysis %lld other-ui %lld capture %lld per frame (%d frames)\n",
                      MicrosecondsPerFrame(g_frameCost.analysisCpuNs, TRACE_FRAMES_PER_LINE),
                      MicrosecondsPerFrame(uiCpuNs - g_frameCost.uiCpuNs - g_frameCost.analysisCpuNs,
                                           TRACE_FRAMES_PER_LINE),
                      MicrosecondsPerFrame(captureCpuNs - g_frameCost.captureCpuNs, TRACE_FRAMES_PER_LINE),
                      TRACE_FRAMES_PER_LINE);
        OutputDebugLine(text);
    }
    g_frameCost.analysisCpuNs = 0;
    g_frameCost.frames = 0;
    g_frameCost.uiCpuNs = uiCpuNs;
    g_frameCost.captureCpuNs = captureCpuNs;
    g_frameCost.buffersReceived = buffersReceived;
}

// The peak label's box at 96 dpi, pixels: PEAK_LABEL_HALF_WIDTH_PX either side of the peak's
// column (of this much from the left edge at least) and PEAK_LABEL_HEIGHT_PX above its row. Both
// grow with the surface's dpi, so the label keeps its place beside the peak and stays whole.
constexpr int32_t PEAK_LABEL_HALF_WIDTH_PX = 70;
constexpr int32_t PEAK_LABEL_HEIGHT_PX = 20;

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

BackBuffer::BackBuffer(int32_t widthPx, int32_t heightPx, const Font* font, int32_t dpi)
    : m_image(widthPx, heightPx, font, dpi), m_grid(widthPx, heightPx, font, dpi) {}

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
    const int32_t halfWidth = ScalePx(PEAK_LABEL_HALF_WIDTH_PX, surface.Dpi());
    const int32_t centre = std::max(peak.column, halfWidth);
    surface.DrawText(FormatPeakLabel(peak).data(),
                     {centre - halfWidth, peak.row - ScalePx(PEAK_LABEL_HEIGHT_PX, surface.Dpi()),
                      centre + halfWidth, peak.row},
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
    const int64_t analysisStartNs = TRACE_COST ? ThreadCpuTimeNs() : 0;
    AnalyseFrame(samples, rect, peakHold, result);
    if constexpr (TRACE_COST) {
        g_frameCost.analysisCpuNs += ThreadCpuTimeNs() - analysisStartNs;
    }
    FinishFrame(surface, result);
    return surface;
}

BackBuffer& GetBackBuffer(int32_t widthPx, int32_t heightPx, int32_t dpi) {
    static BackBuffer buffer(widthPx, heightPx, SystemFont(dpi), dpi);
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
    BackBuffer& buffer = GetBackBuffer(rect.Width(), rect.Height(), paintDC.Dpi());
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
    if constexpr (TRACE_COST) {
        TraceFrameCost(storedAt);
    }
}
