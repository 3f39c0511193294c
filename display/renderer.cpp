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
int32_t g_blocksPassedOver = 0;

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

// The readout's line at 96 dpi, pixels: that of the 0 V label, whose box reaches from
// READOUT_LINE_TOP_PX above the view's bottom to READOUT_LINE_BOTTOM_PX above it, and from
// ZERO_VOLTS_LABEL_LEFT_PX left of its right edge. The readout keeps READOUT_MARGIN_PX from the
// left edge and from the 0 V label's box.
constexpr int32_t READOUT_LINE_TOP_PX = 16;
constexpr int32_t READOUT_LINE_BOTTOM_PX = 1;
constexpr int32_t ZERO_VOLTS_LABEL_LEFT_PX = 100;
constexpr int32_t READOUT_MARGIN_PX = 4;

// The frozen mark at 96 dpi, pixels: two bars, like a pause sign, in the top right corner, where
// the grid has neither labels nor lines (they start lower, and the last label ends further left).
constexpr int32_t FROZEN_BAR_WIDTH_PX = 3;
constexpr int32_t FROZEN_BAR_GAP_PX = 3;
constexpr int32_t FROZEN_BAR_HEIGHT_PX = 11;
constexpr int32_t FROZEN_MARGIN_PX = 4;

// The frame the window shows (UI thread).
ShownFrame g_shownFrame;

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

// The share of delivered blocks that were drawn, in percent.
void WriteDiagnosticLine(int32_t framesDrawn, int32_t buffersReceived) {
    // frames x 100 leaves the 32-bit range after about 21.5 million frames (12 days at 20 a
    // second), so the share is computed in 64 bits. A frame is drawn only after a block arrived,
    // so the divisor is 0 only if that order was broken; the line then reads 0.
    const int64_t percent = buffersReceived > 0 ? int64_t{framesDrawn} * 100 / buffersReceived : 0;
    char line[64];
    std::snprintf(line, sizeof line, "processed buffers : %" PRId64 "%% \n", percent);
    OutputDebugLine(line);
}

// The peak label's rectangle: centred on the peak's column (kept its half width from the left
// edge) and PEAK_LABEL_HEIGHT_PX above its row, both grown with the dpi.
PixelRect PeakLabelRect(const Surface& surface, const SpectrumPeak& peak) {
    // Near the left edge the label keeps its full width on the surface; at the right and the top
    // nothing holds it back and the surface clips it.
    const int32_t halfWidth = ScalePx(PEAK_LABEL_HALF_WIDTH_PX, surface.Dpi());
    const int32_t centre = std::max(peak.column, halfWidth);
    return {centre - halfWidth, peak.row - ScalePx(PEAK_LABEL_HEIGHT_PX, surface.Dpi()), centre + halfWidth,
            peak.row};
}

PixelRect MarkerRect(const SpectrumPeak& peak) {
    return {peak.column - 1, peak.row - 1, peak.column + 1, peak.row + 1};
}

bool Overlaps(const PixelRect& a, const PixelRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The overlay's marks that lie under the traces: the frozen mark and the cursor line.
void DrawOverlayBelowTraces(Surface& surface, const ViewRect& rect, const FrameOverlay& overlay) {
    const int32_t dpi = surface.Dpi();
    if (overlay.frozen) {
        const Brush brush(CURSOR_COLORREF);
        const int32_t barWidth = ScalePx(FROZEN_BAR_WIDTH_PX, dpi);
        const int32_t top = rect.top + ScalePx(FROZEN_MARGIN_PX, dpi);
        const int32_t bottom = top + ScalePx(FROZEN_BAR_HEIGHT_PX, dpi);
        const int32_t right = rect.right - ScalePx(FROZEN_MARGIN_PX, dpi);
        const int32_t left = right - 2 * barWidth - ScalePx(FROZEN_BAR_GAP_PX, dpi);
        surface.FillRect({left, top, left + barWidth, bottom}, brush);
        surface.FillRect({right - barWidth, top, right, bottom}, brush);
    }
    if (overlay.pointerColumn) {
        const int32_t x = rect.left + *overlay.pointerColumn;
        surface.FillRect({x, rect.top + ScalePx(GRID_TOP_ROW, dpi), x + 1, rect.bottom},
                         Brush(CURSOR_COLORREF));
    }
}

// The shown frame under `overlay` on the surface `buffer` picks for `target`.
Surface& DrawShown(BackBuffer& buffer, const ViewRect& rect, const FrameOverlay& overlay, Surface* target) {
    Surface& surface = BeginFrame(buffer, rect, g_shownFrame.drawnHold, target, overlay);
    FinishFrame(surface, rect, g_shownFrame.result, PointerReadout(g_shownFrame.Block(), rect, overlay));
    return surface;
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
    Surface& image = target && target->Width() == m_grid.Width() && target->Height() == m_grid.Height()
                         ? *target
                         : m_image;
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
    surface.FillRect(MarkerRect(peak), Brush(MARKER_COLORREF));
    surface.DrawText(FormatPeakLabel(peak).data(), PeakLabelRect(surface, peak), TextAlign::CENTRE);
}

ReadoutText FormatReadout(int32_t column, int32_t width, float level) {
    const auto wholeHz = static_cast<float>(static_cast<int32_t>(ColumnFrequency(column, width)));
    ReadoutText text{};
    std::snprintf(text.data(), text.size(), "%4.3f kHz  %5.1f mV", HzToKhz(wholeHz),
                  static_cast<double>(LevelToMillivolts(level)));
    return text;
}

std::optional<ReadoutText> PointerReadout(std::span<const int16_t> samples, const ViewRect& rect,
                                          const FrameOverlay& overlay) {
    if (!overlay.pointerColumn || *overlay.pointerColumn < 0 || *overlay.pointerColumn >= rect.Width()) {
        return std::nullopt;
    }
    float level = 0.0f;
    ExactColumnLevels(samples, rect, *overlay.pointerColumn, std::span<float>(&level, 1));
    return FormatReadout(*overlay.pointerColumn, rect.Width(), level);
}

PixelRect PeakMarkBox(const Surface& surface, const SpectrumPeak& peak) {
    const PixelRect marker = MarkerRect(peak);
    const PixelRect label =
        surface.TextBox(FormatPeakLabel(peak).data(), PeakLabelRect(surface, peak), TextAlign::CENTRE);
    if (label.right <= label.left) {
        return marker;
    }
    return {std::min(marker.left, label.left), std::min(marker.top, label.top),
            std::max(marker.right, label.right), std::max(marker.bottom, label.bottom)};
}

PixelRect ReadoutRect(const Surface& surface, const ViewRect& rect, std::string_view text,
                      const SpectrumPeak& peak) {
    const int32_t dpi = surface.Dpi();
    const int32_t bottomTop = rect.bottom - ScalePx(READOUT_LINE_TOP_PX, dpi);
    const int32_t bottomBottom = rect.bottom - ScalePx(READOUT_LINE_BOTTOM_PX, dpi);
    const int32_t topTop = rect.top + ScalePx(GRID_TOP_ROW, dpi);
    const int32_t margin = ScalePx(READOUT_MARGIN_PX, dpi);
    const PixelRect places[] = {
        // The bottom line, from the left edge, where nothing but the grid's lines lies.
        surface.TextBox(text, {rect.left + margin, bottomTop, rect.right, bottomBottom}, TextAlign::LEFT),
        // The same line's other end, left of the 0 V label's box.
        surface.TextBox(text,
                        {rect.left, bottomTop, rect.right - ScalePx(ZERO_VOLTS_LABEL_LEFT_PX, dpi) - margin,
                         bottomBottom},
                        TextAlign::RIGHT),
        // Below the frequency labels, where the vertical lines start: a peak whose marker and label
        // reach into both ends of the bottom line is far from here.
        surface.TextBox(text, {rect.left + margin, topTop, rect.right, rect.bottom}, TextAlign::LEFT),
    };
    const PixelRect mark = PeakMarkBox(surface, peak);
    for (const PixelRect& place : places) {
        if (!Overlaps(place, mark)) {
            return place;
        }
    }
    return places[0];
}

Surface& BeginFrame(BackBuffer& buffer, const ViewRect& rect, const PeakHoldTrace& peakHold, Surface* target,
                    const FrameOverlay& overlay) {
    Surface& surface = buffer.StartFrame(rect, target);
    DrawOverlayBelowTraces(surface, rect, overlay);
    const Pen previous = surface.SelectPen(Pen(PenWidth::TWO_PX, PEAK_HOLD_COLORREF));
    DrawTrace(surface, peakHold.rows);
    surface.SelectPen(previous);
    return surface;
}

void FinishFrame(Surface& surface, const ViewRect& rect, const FrameResult& result,
                 const std::optional<ReadoutText>& readout) {
    const Pen previous = surface.SelectPen(Pen(PenWidth::ONE_PX, TRACE_COLORREF));
    DrawTrace(surface, result.rows);
    surface.SelectPen(previous);
    DrawPeakMarkerAndLabel(surface, result.peak);
    if (readout) {
        const std::string_view text = readout->data();
        surface.DrawText(text, ReadoutRect(surface, rect, text, result.peak), TextAlign::LEFT);
    }
}

Surface& RenderFrame(BackBuffer& buffer, const ViewRect& rect, std::span<const int16_t> samples,
                     PeakHoldTrace& peakHold, FrameResult& result, Surface* target,
                     const FrameOverlay& overlay) {
    Surface& surface = BeginFrame(buffer, rect, peakHold, target, overlay);
    const int64_t analysisStartNs = TRACE_COST ? ThreadCpuTimeNs() : 0;
    AnalyseFrame(samples, rect, peakHold, result);
    if constexpr (TRACE_COST) {
        g_frameCost.analysisCpuNs += ThreadCpuTimeNs() - analysisStartNs;
    }
    FinishFrame(surface, rect, result, PointerReadout(samples, rect, overlay));
    return surface;
}

BackBuffer& GetBackBuffer(int32_t widthPx, int32_t heightPx, int32_t dpi) {
    static BackBuffer buffer(widthPx, heightPx, SystemFont(dpi), dpi);
    return buffer;
}

void DrawSpectrumFrame(PaintDevice& paintDC, const ViewRect& rect, PeakHoldTrace& peakHold,
                       const FrameOverlay& overlay) {
    ShownFrame& shown = g_shownFrame;
    std::chrono::steady_clock::time_point storedAt;
    // The frame analyses its own copy of the block. A frozen picture passes the block over: the
    // caller's clearing of the count takes it.
    const int32_t count = overlay.frozen ? LatestBlockCount() : TakeLatestBlock(shown.samples, &storedAt);
    if (count <= 0) {
        return;
    }
    ++(overlay.frozen ? g_blocksPassedOver : g_framesDrawn);
    // Every 20th block taken, drawn or not: the line goes on while the picture is frozen.
    if ((g_framesDrawn + g_blocksPassedOver) % 20 == 0) {
        WriteDiagnosticLine(g_framesDrawn, g_buffersReceived.load());
    }
    if (overlay.frozen) {
        return;
    }
    shown.count = count;
    shown.drawnHold.rows.assign(peakHold.rows.begin(), peakHold.rows.end());
    BackBuffer& buffer = GetBackBuffer(rect.Width(), rect.Height(), paintDC.Dpi());
    // Drawn in place where the window has a picture of its own: no copy of the finished frame.
    const Surface& frame =
        RenderFrame(buffer, rect, shown.Block(), peakHold, shown.result, paintDC.WindowSurface(), overlay);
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

const ShownFrame& GetShownFrame() {
    return g_shownFrame;
}

void RedrawShownFrame(PaintDevice& paintDC, const ViewRect& rect, const FrameOverlay& overlay) {
    if (g_shownFrame.count <= 0) {
        return;
    }
    BackBuffer& buffer = GetBackBuffer(rect.Width(), rect.Height(), paintDC.Dpi());
    paintDC.CopyFromSurface(DrawShown(buffer, rect, overlay, paintDC.WindowSurface()));
}

const Surface* DrawShownFrame(const ViewRect& rect, const FrameOverlay& overlay) {
    if (g_shownFrame.count <= 0) {
        return nullptr;
    }
    // Made by the first frame: the arguments are not used again.
    return &DrawShown(GetBackBuffer(rect.Width(), rect.Height(), BASE_DPI), rect, overlay, nullptr);
}
