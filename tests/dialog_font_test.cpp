// The dialog font's sizes at a dpi: Tahoma's base units as the Windows dialog manager takes them,
// checked against the face file itself (fonts-wine's Tahoma, the face the Windows build's dialogs
// are measured with under Wine), and the dialog sizes they give.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>
#include <string_view>

#include "platform/font.h"

namespace {

constexpr const char* TAHOMA_PATH = "/usr/share/wine/fonts/tahoma.ttf";

// What GDI measures of Tahoma at emPx: the average of the 52 letters' advances, hinted as GDI's
// rasteriser hints them (the sum over 52, rounded), and the line: the face's Windows ascent and
// descent, each scaled to the size and rounded.
DialogBaseUnits MeasureTahoma(FT_Face face, int32_t emPx) {
    EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(emPx)), 0);
    int64_t lettersWidth = 0;
    for (const char letter : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) {
        EXPECT_EQ(FT_Load_Char(face, static_cast<FT_ULong>(letter), FT_LOAD_DEFAULT), 0);
        lettersWidth += (face->glyph->advance.x + 32) >> 6;
    }
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    const FT_Fixed yScale = face->size->metrics.y_scale;
    const int32_t ascent = static_cast<int32_t>((FT_MulFix(os2->usWinAscent, yScale) + 32) >> 6);
    const int32_t descent = static_cast<int32_t>((FT_MulFix(os2->usWinDescent, yScale) + 32) >> 6);
    return {static_cast<int32_t>((lettersWidth / 26 + 1) / 2), ascent + descent};
}

TEST(DialogFont, BaseUnitsAreTahomasAtEveryDpi) {
    FT_Library library = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Face(library, TAHOMA_PATH, 0, &face), 0) << TAHOMA_PATH << ": install fonts-wine";
    for (int32_t dpi = MIN_DPI; dpi <= MAX_DPI; ++dpi) {
        const DialogBaseUnits measured = MeasureTahoma(face, DialogFontPixelSize(dpi));
        const DialogBaseUnits units = DialogBaseUnitsAt(dpi);
        EXPECT_EQ(units.xPx, measured.xPx) << dpi << " dpi";
        EXPECT_EQ(units.yPx, measured.yPx) << dpi << " dpi";
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

// The main dialog's 320 x 200 units: at 96 to 192 dpi in steps of 24 as the Windows build's dialog
// measures under Wine. At 150 dpi the hinted widths stray from the outlines' (10 pixels where a
// straight line gives 9, so 800 pixels wide, not 720).
TEST(DialogFont, TheMainDialogIsAsLargeAsUnderWindowsAtTheSameDpi) {
    const struct {
        int32_t dpi;
        int32_t widthPx;
        int32_t heightPx;
    } cases[] = {{96, 480, 325},  {120, 560, 400}, {144, 720, 475},
                 {150, 800, 525}, {168, 800, 575}, {192, 960, 625}};
    for (const auto& c : cases) {
        const PixelSize size = DialogUnitsToPixels(320, 200, c.dpi);
        EXPECT_EQ(size.widthPx, c.widthPx) << c.dpi << " dpi";
        EXPECT_EQ(size.heightPx, c.heightPx) << c.dpi << " dpi";
    }
    EXPECT_EQ(DialogFontPixelSize(96), 11);
    EXPECT_EQ(DialogFontPixelSize(192), 21);
}

TEST(DialogFont, ADpiOutsideTheRangeTakesItsNearestEnd) {
    EXPECT_EQ(ClampDpi(0), MIN_DPI);
    EXPECT_EQ(ClampDpi(5000), MAX_DPI);
    EXPECT_EQ(DialogUnitsToPixels(320, 200, 5000).widthPx, DialogUnitsToPixels(320, 200, MAX_DPI).widthPx);
    EXPECT_EQ(DialogUnitsToPixels(320, 200, 10).heightPx, DialogUnitsToPixels(320, 200, MIN_DPI).heightPx);
}

// The display's measures are made for 96 dpi: there they stay exactly; elsewhere they round to the
// nearest pixel, halves up.
TEST(DialogFont, MeasuresScaleWithTheDpiAndStayAt96) {
    for (const int32_t px : {1, 4, 16, 20, 32, 70, 100, 120, 150}) {
        EXPECT_EQ(ScalePx(px, BASE_DPI), px);
        EXPECT_EQ(ScalePx(px, 192), 2 * px);
    }
    EXPECT_EQ(ScalePx(1, 144), 2);
    EXPECT_EQ(ScalePx(70, 120), 88);
    EXPECT_EQ(ScalePx(20, 168), 35);
}

}  // namespace
