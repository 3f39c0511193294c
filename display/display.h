// Spectrum display: the frequency and voltage grid, the frame renderer, and the back buffer a
// frame is drawn on before it goes to the window in one copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "analysis/analysis.h"
#include "capture/capture.h"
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
constexpr uint32_t CURSOR_COLORREF = 0xCC6600u;      // the cursor line and the frozen mark: blue

// Vertical grid lines, and the cursor line, start at this row (at 96 dpi; it grows with the dpi):
// the labels along the top lie above it.
constexpr int32_t GRID_TOP_ROW = 20;

// The pens the grid is drawn with.
struct GridPens {
    Pen decade;
    Pen kilohertz;
    Pen minor;
};

// The peak label, zero-terminated.
using PeakLabelText = std::array<char, 64>;

// The readout of one column, zero-terminated: its frequency and level, as "1.496 kHz  280.1 mV".
using ReadoutText = std::array<char, 64>;

// What the user lays over the picture of a frame: neither changes the frame itself.
struct FrameOverlay {
    std::optional<int32_t>
        pointerColumn;    // the view's column under the pointer: a cursor line there and its readout
    bool frozen = false;  // the picture is frozen: a mark at its top right says so
    bool operator==(const FrameOverlay&) const = default;
};

// The frame the window shows, kept to draw it again (under another overlay) and to save it: its
// block, the peak-hold trace as the frame drew it (as it stood before the frame's analysis), and
// the analysis.
struct ShownFrame {
    std::array<int16_t, CAPTURE_BUFFER_SAMPLES> samples{};
    int32_t count = 0;  // samples in the block; 0 before the first frame
    PeakHoldTrace drawnHold;
    FrameResult result;

    std::span<const int16_t> Block() const { return {samples.data(), static_cast<size_t>(count)}; }
};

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

extern int32_t g_framesDrawn;       // frames drawn since start (UI thread)
extern int32_t g_blocksPassedOver;  // blocks taken and not drawn, the picture being frozen (UI thread)

// ---------------------------------------------------------------------------------------------
// Grid (UI thread)

// Draws the 500 Hz grid, the decade grid and the eleven voltage lines with their labels, in that
// order, on `surface` for the view `rect` (pixels), its label boxes and the top of its vertical
// lines grown with the surface's dpi; leaves the selected pen as it found it.
void DrawGrid(Surface& surface, const ViewRect& rect, const GridPens& pens);

// ---------------------------------------------------------------------------------------------
// What the user lays over a frame (UI thread)

// "%4.3f kHz  %5.1f mV" of column `column`'s frequency in a view `width` wide (whole hertz, as the
// peak label has it) and of `level` in millivolts: the peak label's numbers, the level with one
// digit more.
ReadoutText FormatReadout(int32_t column, int32_t width, float level);

// The readout of `overlay`'s pointer column for `samples` in `rect`: that column's exact level
// (ExactColumnLevels), formatted; nothing when the pointer is not over the view.
std::optional<ReadoutText> PointerReadout(std::span<const int16_t> samples, const ViewRect& rect,
                                          const FrameOverlay& overlay);

// The pixels the peak's marker and label cover on `surface`.
PixelRect PeakMarkBox(const Surface& surface, const SpectrumPeak& peak);

// The pixels `text`, a readout, covers in `rect` on `surface`: where no label of the grid is and
// the peak's marker and label are not. On the bottom line, that of the 0 V label, at its left end;
// where the peak's marker or label lie there, at the right end of the line's free part, just left
// of the 0 V label's box; where they reach into both, at the top left, below the frequency labels.
PixelRect ReadoutRect(const Surface& surface, const ViewRect& rect, std::string_view text,
                      const SpectrumPeak& peak);

// ---------------------------------------------------------------------------------------------
// Frame renderer (UI thread)

// "%3.0fmV @ %4.3f kHz" of the peak's level in millivolts and frequency in kilohertz.
PeakLabelText FormatPeakLabel(const SpectrumPeak& peak);

// Draws the 2 x 2 red marker one pixel up and left of the peak point and the label centred
// 20 rows above it (at 96 dpi; the rows grow with the surface's dpi); both are drawn whatever the
// level, clipped by the surface.
void DrawPeakMarkerAndLabel(Surface& surface, const SpectrumPeak& peak);

// First half of a frame: the grid, the overlay's frozen mark and cursor line, then `peakHold` as it
// stands before this frame's analysis, on the surface StartFrame picks for `target`; returns that
// surface.
Surface& BeginFrame(BackBuffer& buffer, const ViewRect& rect, const PeakHoldTrace& peakHold,
                    Surface* target = nullptr, const FrameOverlay& overlay = {});

// Second half of a frame: the spectrum trace of `result`, its peak's marker and label, then the
// readout, if any, where ReadoutRect puts it.
void FinishFrame(Surface& surface, const ViewRect& rect, const FrameResult& result,
                 const std::optional<ReadoutText>& readout = std::nullopt);

// Draws one whole frame of `samples` with `buffer`'s grid on `target` (the buffer's own image when
// null) under `overlay`: BeginFrame, AnalyseFrame (lowering `peakHold`, filling `result`),
// FinishFrame with the pointer's readout. Returns the surface drawn on.
Surface& RenderFrame(BackBuffer& buffer, const ViewRect& rect, std::span<const int16_t> samples,
                     PeakHoldTrace& peakHold, FrameResult& result, Surface* target = nullptr,
                     const FrameOverlay& overlay = {});

// The window's back buffer, made on the first call with that call's size (pixels) and dpi and the
// system font at that dpi, and the same one on every later call whatever the size.
BackBuffer& GetBackBuffer(int32_t widthPx, int32_t heightPx, int32_t dpi);

// Takes the waiting block, draws its frame under `overlay` at `paintDC`'s dpi on its window surface
// (on the back buffer when it has none), shows it through `paintDC` in one transfer and keeps it
// as the shown frame. While the overlay is frozen it takes the block and draws nothing: the
// picture, the shown frame and `peakHold` stay. Every 20th block taken writes the diagnostic line,
// whose share counts the frames drawn. Does nothing when no block waits.
void DrawSpectrumFrame(PaintDevice& paintDC, const ViewRect& rect, PeakHoldTrace& peakHold,
                       const FrameOverlay& overlay = {});

// The frame the window shows now; its count is 0 before the first frame.
const ShownFrame& GetShownFrame();

// Draws the shown frame again under `overlay` and shows it through `paintDC`, as DrawSpectrumFrame
// does, with neither a block taken nor a frame counted. Nothing before the first frame.
void RedrawShownFrame(PaintDevice& paintDC, const ViewRect& rect, const FrameOverlay& overlay);

// The shown frame under `overlay`, drawn on the back buffer's own image: pixel for pixel what
// RedrawShownFrame would show. Null before the first frame.
const Surface* DrawShownFrame(const ViewRect& rect, const FrameOverlay& overlay);
