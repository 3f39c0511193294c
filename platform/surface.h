// The off-screen drawing surface: a W x H image of 0x00RRGGBB pixels with the few drawing
// operations the display needs, and the window-side target the finished image is copied to.
//
// Drawing follows the conventions of classic raster drawing APIs: a line drawn with LineTo
// leaves its end point out (so a polyline never draws a shared vertex twice), a filled
// rectangle leaves its right column and bottom row out, and everything outside the surface is
// clipped, never written. All of it is for the UI thread; a Surface is not shared between
// threads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/font.h"

// ---------------------------------------------------------------------------------------------
// Data types

// A rectangle in pixels; right and bottom lie just outside it.
struct PixelRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// A colour given as 0x00BBGGRR (red in the low byte), turned into the surface's 0x00RRGGBB.
constexpr uint32_t RgbFromColorref(uint32_t colorref) {
    return ((colorref & 0xFFu) << 16) | (colorref & 0xFF00u) | ((colorref >> 16) & 0xFFu);
}

constexpr uint32_t RGB_WHITE = 0xFFFFFFu;
constexpr uint32_t RGB_BLACK = 0x000000u;

enum class PenWidth : int32_t { ONE_PX = 1, TWO_PX = 2 };

// A solid pen. A 2-px line is the 1-px line with every pixel doubled one pixel up when the line
// runs more across than down, one pixel left otherwise: horizontal and vertical lines cover
// exactly two pixels across and no more along their length than the 1-px line.
class Pen {
public:
    constexpr Pen(PenWidth width, uint32_t colorref) : m_width(width), m_rgb(RgbFromColorref(colorref)) {}

    constexpr PenWidth Width() const { return m_width; }
    constexpr uint32_t Rgb() const { return m_rgb; }

private:
    PenWidth m_width;
    uint32_t m_rgb;  // 0x00RRGGBB
};

// A solid brush for filled rectangles.
class Brush {
public:
    explicit constexpr Brush(uint32_t colorref) : m_rgb(RgbFromColorref(colorref)) {}

    constexpr uint32_t Rgb() const { return m_rgb; }

private:
    uint32_t m_rgb;  // 0x00RRGGBB
};

enum class TextAlign { LEFT, CENTRE, RIGHT };

// ---------------------------------------------------------------------------------------------
// The surface

class Surface {
public:
    // A white image of widthPx x heightPx pixels (negative sizes give an empty image) for a screen
    // of `dpi` dots per inch. Text is drawn with `font`, which must outlive the surface; with no
    // font, text draws nothing.
    Surface(int32_t widthPx, int32_t heightPx, const Font* font, int32_t dpi = BASE_DPI);

    // A surface on widthPx x heightPx row-major pixels that another owner keeps while the surface
    // lives (the window system's picture of a window); they are left as they are, and only the
    // surface changes them from then on.
    Surface(int32_t widthPx, int32_t heightPx, const Font* font, uint32_t* pixels, int32_t dpi = BASE_DPI);

    // A surface holds a whole image: it moves, but is copied only on purpose (CopyPixelsFrom).
    Surface(Surface&&) = default;
    Surface& operator=(Surface&&) = default;
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    int32_t Width() const { return m_widthPx; }
    int32_t Height() const { return m_heightPx; }
    // The dots per inch of the screen the image is made for: the display's pixel measures, made for
    // BASE_DPI, grow with it (ScalePx), as its font does.
    int32_t Dpi() const { return m_dpi; }
    // Row-major, Width() pixels per row, 0x00RRGGBB.
    const uint32_t* Pixels() const { return m_pixels.data(); }
    // The pixel at (x, y), which must lie on the surface.
    uint32_t Pixel(int32_t x, int32_t y) const {
        return m_pixels[static_cast<size_t>(y) * static_cast<size_t>(m_widthPx) + static_cast<size_t>(x)];
    }

    // UI thread: copies `source` onto this image, top left on top left, as far as both reach.
    // When this image was last made a whole copy of `source` and `source` has not changed since,
    // only the pixels drawn on this image since then are copied back.
    void CopyPixelsFrom(const Surface& source);

    // UI thread: selects `pen` for the lines that follow and returns the pen it replaces. A new
    // surface has a black 1-px pen.
    Pen SelectPen(const Pen& pen);

    // UI thread: moves the current position to (x, y) pixels without drawing.
    void MoveTo(int32_t x, int32_t y);

    // UI thread: draws from the current position to (x, y) pixels with the selected pen, leaving
    // (x, y) itself out, and makes (x, y) the current position.
    void LineTo(int32_t x, int32_t y);

    // UI thread: fills `rect` with `brush`; its right column and bottom row are left out.
    void FillRect(const PixelRect& rect, const Brush& brush);

    // UI thread: draws one line of text in black on an opaque white box as wide as the text's
    // advance and as tall as the font's line, placed at the top of `rect` and at its left, centre
    // or right; everything is clipped to `rect`. Each byte of `text` is one character.
    void DrawText(std::string_view text, const PixelRect& rect, TextAlign align);

    // The pixels DrawText(text, rect, align) would cover (its white box, clipped); empty, with
    // right <= left, when it covers none.
    PixelRect TextBox(std::string_view text, const PixelRect& rect, TextAlign align) const;

private:
    // Columns [left, right) of one row.
    struct RowSpan {
        int32_t left;
        int32_t right;
    };

    // Sets the pixel if it lies on the surface.
    void Plot(int32_t x, int32_t y, uint32_t rgb);

    // Notes that columns [left, right) of row y, which lie on the surface, were drawn on.
    void MarkDrawn(int32_t y, int32_t left, int32_t right);

    // A number for these pixels as they are now, one that no other contents of any surface share.
    uint64_t ContentsId() const;

    int32_t m_widthPx;
    int32_t m_heightPx;
    std::vector<uint32_t> m_ownPixels;  // empty for a surface on pixels of another owner
    std::span<uint32_t> m_pixels;       // a move of m_ownPixels keeps its memory, so this stays valid
    const Font* m_font;
    int32_t m_dpi;
    // What was drawn since this image became a whole copy of the contents m_copyOf names (0: of
    // none), row by row; a row with nothing drawn has an empty span.
    std::vector<RowSpan> m_drawn;
    uint64_t m_copyOf = 0;
    mutable uint64_t m_contentsId = 0;  // 0 until a copy asks for it, and again after each change
    Pen m_pen{PenWidth::ONE_PX, 0x000000u};
    int32_t m_x = 0;  // current position, pixels
    int32_t m_y = 0;
};

// ---------------------------------------------------------------------------------------------
// The window side

// A window's client area as a paint target: receives a whole finished image in one copy.
class PaintDevice {
public:
    virtual ~PaintDevice() = default;

    // The dots per inch of the window's screen, which the frame's measures and text follow.
    virtual int32_t Dpi() const = 0;

    // UI thread: the picture the window system shows the window from, for a frame to be drawn on
    // in place, or null when there is none to draw on. Waits until the window system has finished
    // reading the last frame from it; it reaches the screen only through CopyFromSurface.
    virtual Surface* WindowSurface() { return nullptr; }

    // UI thread: shows `surface` in the window, whole, in one transfer; the window's own surface
    // goes without a copy.
    virtual void CopyFromSurface(const Surface& surface) = 0;
};
