// Text rendering: a font face rasterised once at one pixel size, its glyphs kept as coverage
// bitmaps. On Linux FreeType renders the face and fontconfig finds the desktop's own sans-serif
// one (linux/font_freetype.cpp); on Windows GDI renders it and the system font is the dialog's
// (windows/font_gdi.cpp). And the dialog font's sizes at a dpi (dialog_font.cpp), by which a dialog,
// its text and the display's measures grow with the screen's dpi on both systems.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Data types

// The dots per inch every pixel measure of the program is made for; the window, its text and the
// display's measures grow with the screen's dpi from there, as a DPI-aware Windows program's do.
constexpr int32_t BASE_DPI = 96;
// The screen dpi the program follows: Tahoma's metrics (DialogBaseUnitsAt) are kept for this range;
// a dpi outside it is taken as its nearest end (a scale of 75 % to 500 %).
constexpr int32_t MIN_DPI = 72;
constexpr int32_t MAX_DPI = 480;

// A dialog font's base units: the average width of its letters and its line height, pixels. A
// dialog unit is a quarter of the width across and an eighth of the height down.
struct DialogBaseUnits {
    int32_t xPx = 0;
    int32_t yPx = 0;
};

// A size in pixels.
struct PixelSize {
    int32_t widthPx = 0;
    int32_t heightPx = 0;
};

// One rendered glyph: 8-bit coverage, `width` x `height`, row-major.
struct Glyph {
    int32_t left = 0;     // pixels from the pen position to the bitmap's left column
    int32_t top = 0;      // pixels from the bitmap's top row up to the baseline
    int32_t width = 0;    // bitmap columns
    int32_t height = 0;   // bitmap rows
    int32_t advance = 0;  // pixels the pen moves on after this glyph
    std::vector<uint8_t> coverage;
};

// A face file, the index of the face inside it, and the face's family name, by which GDI selects
// it (FreeType needs only the file).
struct FontFile {
    FontFile(std::string filePath, int32_t index, std::string familyName = {})
        : path(std::move(filePath)), faceIndex(index), family(std::move(familyName)) {}

    std::string path;
    int32_t faceIndex = 0;
    std::string family;
};

// A face at one pixel size with its printable ASCII glyphs rendered once, at load. Holds no
// FreeType or GDI object after loading, so it is a plain value that any thread may read.
class Font {
public:
    // Any thread: loads `file` at `pixelSize` pixels (an em of that height); nothing if the file is
    // not a usable face. GDI selects the face by `family`, from `path` if one is given (made known to
    // this process only), else among the installed faces.
    static std::optional<Font> Load(const FontFile& file, int32_t pixelSize);

    int32_t Ascender() const { return m_ascenderPx; }      // pixels from the line's top to the baseline
    int32_t LineHeight() const { return m_lineHeightPx; }  // ascender + descender, pixels
    // The glyph for byte `c`; bytes outside printable ASCII get the face's missing-glyph shape.
    const Glyph& GlyphOf(char c) const;
    // The sum of the glyphs' advances, pixels.
    int32_t TextWidth(std::string_view text) const;

private:
    Font() = default;

    static constexpr int32_t FIRST_CHAR = 0x20;
    static constexpr int32_t LAST_CHAR = 0x7E;

    int32_t m_ascenderPx = 0;
    int32_t m_lineHeightPx = 0;
    std::array<Glyph, LAST_CHAR - FIRST_CHAR + 1> m_glyphs;
    Glyph m_missingGlyph;
};

// ---------------------------------------------------------------------------------------------
// The dialog font: 8-point "MS Shell Dlg", which is Tahoma (any thread)

// `dpi` taken into [MIN_DPI, MAX_DPI].
int32_t ClampDpi(int32_t dpi);

// `px` pixels at BASE_DPI as many pixels at `dpi`, rounded to the nearest (halves up): the same
// number at BASE_DPI.
int32_t ScalePx(int32_t px, int32_t dpi);

// The dialog font's em size at `dpi`, pixels: 8 points, MulDiv(8, dpi, 72) (11 at 96 dpi).
int32_t DialogFontPixelSize(int32_t dpi);

// The dialog font's base units at `dpi` (clamped) as the Windows dialog manager takes them from
// Tahoma at DialogFontPixelSize(dpi): 6 x 13 at 96 dpi, 12 x 25 at 192.
DialogBaseUnits DialogBaseUnitsAt(int32_t dpi);

// A dialog's size of widthDlu x heightDlu dialog units in pixels at `dpi` (clamped), as the
// Windows dialog manager sizes it: 320 x 200 units are 480 x 325 pixels at 96 dpi.
PixelSize DialogUnitsToPixels(int32_t widthDlu, int32_t heightDlu, int32_t dpi);

// ---------------------------------------------------------------------------------------------
// Functions

// Any thread: the face fontconfig matches for "sans-serif", or nothing when it finds no file.
// Linux only.
std::optional<FontFile> FindSansSerifFont();

// UI thread: the font every window surface draws with, loaded on the first call for that call's
// `dpi` at the dialog font's size, DialogFontPixelSize(dpi): on Linux the "sans-serif" face, on
// Windows the main dialog's font, "MS Shell Dlg"; later calls return it whatever their dpi. Null
// when there is none; that is said once on the diagnostic output and text is then not drawn.
const Font* SystemFont(int32_t dpi);
