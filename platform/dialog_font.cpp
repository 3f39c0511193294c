// The dialog font's sizes at a dpi, as the Windows dialog manager takes them: the font is 8 points
// tall at the screen's dpi, and its base units are Tahoma's at that pixel size. Linux sizes its
// dialog by them so that a dialog is as large there as under Windows at the same dpi.

#include <algorithm>
#include <array>

#include "platform/font.h"

namespace {

constexpr int32_t DIALOG_FONT_POINTS = 8;
constexpr int32_t POINTS_PER_INCH = 72;

// Tahoma's base units for each em size from DialogFontPixelSize(MIN_DPI) = 8 to that of MAX_DPI,
// 53 pixels: across, the width of the 52 letters A-Z a-z with hinted advances, divided by 52 and
// rounded; down, the ascent plus the descent (the face's Windows ascent and descent, each rounded
// at that size). Hinting makes the widths stray from a straight line (at 150 dpi 10 pixels where
// the unhinted outlines give 9), so they are kept as measured rather than computed; a test checks
// the table against the face file.
constexpr int32_t FIRST_EM_PX = 8;
constexpr std::array<DialogBaseUnits, 46> TAHOMA_BASE_UNITS = {{
    {4, 10},  {5, 11},  {6, 12},  {6, 13},  {7, 14},  {7, 16},  {8, 17},  {8, 18},  {9, 19},  {10, 21},
    {10, 22}, {10, 23}, {11, 24}, {12, 25}, {12, 27}, {13, 28}, {14, 29}, {14, 30}, {15, 31}, {15, 33},
    {16, 34}, {16, 35}, {17, 36}, {17, 37}, {18, 39}, {18, 40}, {19, 41}, {19, 42}, {20, 43}, {20, 45},
    {21, 46}, {21, 47}, {22, 48}, {23, 49}, {23, 51}, {24, 52}, {24, 53}, {25, 54}, {25, 56}, {26, 57},
    {27, 58}, {27, 59}, {27, 60}, {28, 62}, {29, 63}, {29, 64},
}};

// a x b / c rounded to the nearest, halves away from zero, for positive c (Windows' MulDiv).
int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
    const int64_t product = int64_t{a} * b;
    const int64_t half = c / 2;
    return static_cast<int32_t>(product >= 0 ? (product + half) / c : (product - half) / c);
}

static_assert(FIRST_EM_PX + static_cast<int32_t>(TAHOMA_BASE_UNITS.size()) - 1 ==
              (DIALOG_FONT_POINTS * MAX_DPI + POINTS_PER_INCH / 2) / POINTS_PER_INCH);

}  // namespace

int32_t ClampDpi(int32_t dpi) {
    return std::clamp(dpi, MIN_DPI, MAX_DPI);
}

int32_t ScalePx(int32_t px, int32_t dpi) {
    return MulDiv(px, dpi, BASE_DPI);
}

int32_t DialogFontPixelSize(int32_t dpi) {
    return MulDiv(DIALOG_FONT_POINTS, dpi, POINTS_PER_INCH);
}

DialogBaseUnits DialogBaseUnitsAt(int32_t dpi) {
    return TAHOMA_BASE_UNITS[static_cast<size_t>(DialogFontPixelSize(ClampDpi(dpi)) - FIRST_EM_PX)];
}

PixelSize DialogUnitsToPixels(int32_t widthDlu, int32_t heightDlu, int32_t dpi) {
    const DialogBaseUnits units = DialogBaseUnitsAt(dpi);
    return {MulDiv(widthDlu, units.xPx, 4), MulDiv(heightDlu, units.yPx, 8)};
}
