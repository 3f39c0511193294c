// Spectrum display: the frequency and voltage grid, the frame renderer, and the back buffer a
// frame is drawn on before it goes to the window in one copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "analysis/analysis.h"
#include "platform/surface.h"

// ---------------------------------------------------------------------------------------------
// Data types

// Colours as 0x00BBGGRR.
constexpr uint32_t DECADE_COLORREF = 0x646464u;      // 10 Hz, 100 Hz and 1 kHz lines
constexpr uint32_t KILOHERTZ_COLORREF = 0xC8C8C8u;   // whole kilohertz of the 500 Hz grid
constexpr uint32_t MINOR_COLORREF = 0xE6E6E6u;       // every other grid line
constexpr uint32_t TRACE_COLORREF = 0x000000u;       // spectrum trace
constexpr uint32_t PEAK_HOLD_COLORREF = 0xC8C8FFu;   // peak-hold trace, 2 px
constexpr uint32_t MARKER_COLORREF = 0x0000FFu;      // peak marker
constexpr uint32_t BACKGROUND_COLORREF = 0xFFFFFFu;  // the cleared surface

// The pens the grid is drawn with.
struct GridPens {
    Pen decade;
    Pen kilohertz;
    Pen minor;
};

// The peak label, zero-terminated.
using PeakLabelText = std::array<char, 64>;

// The off-screen image frames are drawn on, with the finished grid kept beside it: the grid
// never changes, so it is drawn once and copied in at the start of every frame.
class BackBuffer {
public:
    // A white widthPx x heightPx image for a screen of `dpi` dots per inch, whose text is drawn
    // with `font` (which must outlive it).
    BackBuffer(int32_t widthPx, int32_t heightPx, const Font* font, int32_t dpi = BASE_DPI);

    // UI thread: makes `target` (the buffer's own image when null, or when `target` has another
    // size) white with the grid of `rect` on it and returns it for drawing. The grid is drawn on
    // the first call, and again only for a different `rect`.
    Surface& StartFrame(const ViewRect& rect, Surface* target = nullptr);

    // The image as the last frame left it.
    const Surface& Image() const { return m_image; }

private:
    Surface m_image;
    Surface m_grid;
    std::optional<ViewRect> m_gridRect;  // the view m_grid was drawn for
};

extern int32_t g_framesDrawn;  // frames drawn since start (UI thread)

// ---------------------------------------------------------------------------------------------
// Grid (UI thread)

// Draws the 500 Hz grid, the decade grid and the eleven voltage lines with their labels, in that
// order, on `surface` for the view `rect` (pixels), its label boxes and the top of its vertical
// lines grown with the surface's dpi; leaves the selected pen as it found it.
void DrawGrid(Surface& surface, const ViewRect& rect, const GridPens& pens);

// ---------------------------------------------------------------------------------------------
// Frame renderer (UI thread)

// "%3.0fmV @ %4.3f kHz" of the peak's level in millivolts and frequency in kilohertz.
PeakLabelText FormatPeakLabel(const SpectrumPeak& peak);

// Draws the 2 x 2 red marker one pixel up and left of the peak point and the label centred
// 20 rows above it (at 96 dpi; the rows grow with the surface's dpi); both are drawn whatever the
// level, clipped by the surface.
void DrawPeakMarkerAndLabel(Surface& surface, const SpectrumPeak& peak);

// First half of a frame: the grid, then `peakHold` as it stands before this frame's analysis, on
// the surface StartFrame picks for `target`; returns that surface.
Surface& BeginFrame(BackBuffer& buffer, const ViewRect& rect, const PeakHoldTrace& peakHold,
                    Surface* target = nullptr);

// Second half of a frame: the spectrum trace of `result`, then its peak's marker and label.
void FinishFrame(Surface& surface, const FrameResult& result);

// Draws one whole frame of `samples` with `buffer`'s grid on `target` (the buffer's own image when
// null): BeginFrame, AnalyseFrame (lowering `peakHold`, filling `result`), FinishFrame. Returns
// the surface drawn on.
Surface& RenderFrame(BackBuffer& buffer, const ViewRect& rect, std::span<const int16_t> samples,
                     PeakHoldTrace& peakHold, FrameResult& result, Surface* target = nullptr);

// The window's back buffer, made on the first call with that call's size (pixels) and dpi and the
// system font at that dpi, and the same one on every later call whatever the size.
BackBuffer& GetBackBuffer(int32_t widthPx, int32_t heightPx, int32_t dpi);

// Takes the waiting block, draws its frame at `paintDC`'s dpi on its window surface (on the back
// buffer when it has none) and shows it through `paintDC` in one transfer; every 20th frame writes
// the diagnostic line. Does nothing when no block waits.
void DrawSpectrumFrame(PaintDevice& paintDC, const ViewRect& rect, PeakHoldTrace& peakHold);
