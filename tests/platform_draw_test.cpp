/*
 * Checks a drawing surface pixel by pixel, along with the font that its text uses and the advice
 * that backs large tables with huge pages. The drawing tests make a small surface, draw on it and
 * compare what comes back with one of three things: a written-out set of points, a separate exact
 * calculation, or the same drawing on a larger surface where nothing is cut off. Text tests lean
 * on one pinned face, loaded once and shared by pointer, so widths and heights can be stated as
 * plain numbers. The copy tests repeat the cycle of a frame: copy a background, draw over it, copy
 * it again and compare the whole image. The last test reads the kernel's own account of the
 * process's memory, so its outcome also depends on the machine's settings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "platform/font.h"
#include "platform/memory.h"
#include "platform/surface.h"
#include "tests/pinned_font.h"

namespace {

using Point = std::pair<int32_t, int32_t>;
using PointSet = std::set<Point>;

// A COLORREF keeps red in its low byte, so what is drawn with this value reads back from a surface
// as 0xFF0000.
constexpr uint32_t RED_COLORREF = 0x0000FFu;
constexpr uint32_t GREEN_RGB = 0x00FF00u;  // the same as a COLORREF

// The set holds places and not colours, so a test that cares about the colour has to read a pixel
// as well. Being a set, it also hides the order of drawing and any pixel drawn twice.
PointSet PixelsNot(const Surface& surface, uint32_t background) {
    PointSet points;
    for (int32_t y = 0; y < surface.Height(); ++y) {
        for (int32_t x = 0; x < surface.Width(); ++x) {
            if (surface.Pixel(x, y) != background) {
                points.insert({x, y});
            }
        }
    }
    return points;
}

// Every pixel of `small` equals the pixel of `big` at (x + dx, y + dy).
void ExpectWindowOf(const Surface& small, const Surface& big, int32_t dx, int32_t dy) {
    // Counted and checked once at the end, so that a shifted image gives one failure with a number
    // instead of one per pixel. The caller must see to it that the window at (dx, dy) lies wholly
    // inside `big`.
    int32_t mismatches = 0;
    for (int32_t y = 0; y < small.Height(); ++y) {
        for (int32_t x = 0; x < small.Width(); ++x) {
            mismatches += small.Pixel(x, y) != big.Pixel(x + dx, y + dy) ? 1 : 0;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Surface, StartsWhiteWithTheGivenSize) {
    const Surface surface(7, 3, nullptr);
    EXPECT_EQ(surface.Width(), 7);
    EXPECT_EQ(surface.Height(), 3);
    EXPECT_TRUE(PixelsNot(surface, RGB_WHITE).empty());
    // Index 7 * 3 - 1 = 20 is the last pixel when rows follow each other without padding, the
    // layout that SamePixels also counts on.
    EXPECT_EQ(surface.Pixels()[7 * 3 - 1], RGB_WHITE);
}

TEST(Surface, ColorrefBecomesRgbAtThePen) {
    EXPECT_EQ(RgbFromColorref(0xC8C8FFu), 0xFFC8C8u);  // pink: red in the low byte
    // Three different bytes, so that a swap of the wrong pair would show: 0x12 and 0x56 trade
    // places and 0x34 stays in the middle.
    EXPECT_EQ(RgbFromColorref(0x123456u), 0x563412u);
    Surface surface(4, 4, nullptr);
    surface.SelectPen(Pen(PenWidth::ONE_PX, 0xC8C8FFu));
    surface.MoveTo(0, 1);
    surface.LineTo(3, 1);
    EXPECT_EQ(surface.Pixel(0, 1), 0xFFC8C8u);
    // Right and bottom are exclusive, so this rectangle is the single pixel (0, 3).
    surface.FillRect({0, 3, 1, 4}, Brush(RED_COLORREF));
    EXPECT_EQ(surface.Pixel(0, 3), 0xFF0000u);
}

TEST(Surface, SelectPenReturnsThePenItReplaces) {
    Surface surface(4, 4, nullptr);
    const Pen pink(PenWidth::TWO_PX, 0xC8C8FFu);
    const Pen initial = surface.SelectPen(pink);
    EXPECT_EQ(initial.Rgb(), RGB_BLACK);
    EXPECT_EQ(initial.Width(), PenWidth::ONE_PX);
    // Putting the first pen back must return the pink one with both its colour and its width,
    // which is what lets a caller change the pen for a while and restore it.
    const Pen previous = surface.SelectPen(initial);
    EXPECT_EQ(previous.Rgb(), pink.Rgb());
    EXPECT_EQ(previous.Width(), PenWidth::TWO_PX);
    surface.MoveTo(0, 0);
    surface.LineTo(3, 0);
    EXPECT_EQ(PixelsNot(surface, RGB_WHITE), (PointSet{{0, 0}, {1, 0}, {2, 0}}));
}

// One line and the exact pixels it must leave on a white surface; `name` labels a failure.
struct LineCase {
    const char* name;
    PenWidth width;
    Point from;
    Point to;
    PointSet expected;
};

TEST(Surface, LinesLeaveTheirEndPointOut) {
    // Where the exact position falls halfway between two pixels, the larger coordinate wins. In
    // "steep", from (0, 0) to (1, 4), x is 2 * 1 / 4 = 0.5 at y = 2 and becomes 1, so the step to
    // the right comes there. In "2 px diagonal" the thin line is (1, 2), (2, 3) and its twin lies
    // one up at (1, 1), (2, 2): a 45-degree line is doubled like one going across.
    const LineCase cases[] = {
        {"across", PenWidth::ONE_PX, {2, 5}, {6, 5}, {{2, 5}, {3, 5}, {4, 5}, {5, 5}}},
        {"across backwards", PenWidth::ONE_PX, {6, 5}, {2, 5}, {{6, 5}, {5, 5}, {4, 5}, {3, 5}}},
        {"down", PenWidth::ONE_PX, {4, 1}, {4, 4}, {{4, 1}, {4, 2}, {4, 3}}},
        {"up", PenWidth::ONE_PX, {4, 4}, {4, 1}, {{4, 4}, {4, 3}, {4, 2}}},
        {"diagonal", PenWidth::ONE_PX, {1, 1}, {4, 4}, {{1, 1}, {2, 2}, {3, 3}}},
        {"steep", PenWidth::ONE_PX, {0, 0}, {1, 4}, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
        {"shallow", PenWidth::ONE_PX, {0, 0}, {4, 1}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"a point", PenWidth::ONE_PX, {3, 3}, {3, 3}, {}},
        // 2 px: doubled one up across, one left down, no longer than the 1-px line.
        {"2 px across", PenWidth::TWO_PX, {2, 5}, {5, 5}, {{2, 4}, {3, 4}, {4, 4}, {2, 5}, {3, 5}, {4, 5}}},
        {"2 px down", PenWidth::TWO_PX, {4, 1}, {4, 4}, {{3, 1}, {3, 2}, {3, 3}, {4, 1}, {4, 2}, {4, 3}}},
        {"2 px diagonal", PenWidth::TWO_PX, {1, 2}, {3, 4}, {{1, 1}, {1, 2}, {2, 2}, {2, 3}}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh white surface for each case, since PixelsNot would otherwise report the earlier
        // lines too.
        Surface surface(10, 8, nullptr);
        surface.SelectPen(Pen(c.width, 0x000000u));
        surface.MoveTo(c.from.first, c.from.second);
        surface.LineTo(c.to.first, c.to.second);
        EXPECT_EQ(PixelsNot(surface, RGB_WHITE), c.expected);
    }
}

TEST(Surface, LineToContinuesFromTheLastEndPoint) {
    Surface surface(8, 8, nullptr);
    surface.MoveTo(1, 1);
    surface.LineTo(4, 1);
    surface.LineTo(4, 4);
    // The corner (4, 1) comes from the second line: the first stops at (3, 1) but moves the
    // current position on to (4, 1), where the next one starts. Nothing follows the second line,
    // so its own end (4, 4) stays white.
    EXPECT_EQ(PixelsNot(surface, RGB_WHITE), (PointSet{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {4, 2}, {4, 3}}));
}

// A line reaching off the surface draws exactly the part of the same line that a larger surface
// shows there: clipping never moves a pixel.
TEST(Surface, ClippedLinesKeepTheirPixels) {
    // Some of these only graze the 40 x 30 surface. The line along y = 30 lies just below the last
    // row, yet at 2 px its upper twin falls on row 29 and must show, so a line cannot be dropped
    // by its own coordinates alone. The one from (39, 29) starts on the last pixel and leaves at
    // once.
    const struct {
        Point from;
        Point to;
    } lines[] = {
        {{-50, -20}, {70, 45}}, {{70, 45}, {-50, -20}}, {{-3, 10}, {45, 12}}, {{20, -90}, {22, 90}},
        {{39, 29}, {41, 31}},   {{10, 30}, {30, 30}},   {{-1, 5}, {-1, 20}},  {{5, 31}, {60, 40}},
    };
    // The big surface has this margin on all four sides: 40 + 2 * 100 = 240 and 30 + 2 * 100 =
    // 230. The lines reach from -90 to 90 at most, which shifted is 10 to 190, so none of them is
    // clipped there and the big surface can serve as the reference.
    constexpr int32_t OFFSET = 100;
    for (const PenWidth width : {PenWidth::ONE_PX, PenWidth::TWO_PX}) {
        for (const auto& line : lines) {
            Surface small(40, 30, nullptr);
            Surface big(240, 230, nullptr);
            for (Surface* surface : {&small, &big}) {
                const int32_t shift = surface == &big ? OFFSET : 0;
                surface->SelectPen(Pen(width, 0x000000u));
                surface->MoveTo(line.from.first + shift, line.from.second + shift);
                surface->LineTo(line.to.first + shift, line.to.second + shift);
            }
            SCOPED_TRACE(testing::Message()
                         << "width " << static_cast<int>(width) << " from " << line.from.first << ","
                         << line.from.second << " to " << line.to.first << "," << line.to.second);
            ExpectWindowOf(small, big, OFFSET, OFFSET);
        }
    }
}

TEST(Surface, LinesFromTheFarEndsOfTheCoordinateRange) {
    Surface surface(20, 10, nullptr);
    // The distance from INT_MIN to INT_MAX is 4294967295, more than a signed 32-bit integer holds,
    // so the differences have to be taken in a wider type. Stepping through the pixels off the
    // surface one by one would also take billions of steps.
    surface.MoveTo(INT_MIN, 5);
    surface.LineTo(INT_MAX, 5);
    surface.MoveTo(-2000000000, -2000000000);
    surface.LineTo(2000000000, 2000000000);
    surface.MoveTo(3, INT_MAX);
    surface.LineTo(3, INT_MIN);
    PointSet expected;
    for (int32_t x = 0; x < 20; ++x) {
        expected.insert({x, 5});
    }
    // The diagonal passes through (0, 0), and the height of 10 ends it at (9, 9). The three lines
    // cross, and the set keeps each shared pixel, such as (5, 5), once.
    for (int32_t i = 0; i < 10; ++i) {
        expected.insert({i, i});
        expected.insert({3, i});
    }
    EXPECT_EQ(PixelsNot(surface, RGB_WHITE), expected);
}

// The pixels a 1-px line from `from` to `to` puts on a width x height surface, by the definition:
// at each step t along the major axis (the end point left out), the minor coordinate is the
// line's exact position rounded to nearest, halves upward, worked out in 128 bits.
PointSet ExactLinePixels(Point from, Point to, int32_t width, int32_t height) {
    // The product 2 * t * minorDelta can reach about 2 to the power 65, too much for 64 bits. The
    // __extension__ keeps pedantic builds from warning about the non-standard type.
    __extension__ using Int128 = __int128;
    // Widened before subtracting, because the difference of two 32-bit coordinates may not fit in
    // 32 bits.
    const int64_t dx = int64_t{to.first} - from.first;
    const int64_t dy = int64_t{to.second} - from.second;
    const bool acrossMajor = std::llabs(dx) >= std::llabs(dy);
    const int64_t length = std::max(std::llabs(dx), std::llabs(dy));
    const int64_t majorStart = acrossMajor ? from.first : from.second;
    const int64_t minorStart = acrossMajor ? from.second : from.first;
    const int64_t majorStep = (acrossMajor ? dx : dy) > 0 ? 1 : -1;
    const int64_t minorDelta = acrossMajor ? dy : dx;
    PointSet pixels;
    // Walks the surface's columns or rows and asks which step of the line falls on each, so the
    // work is bounded by the surface and not by a line of billions of steps.
    for (int64_t major = 0; major < (acrossMajor ? width : height); ++major) {
        const int64_t t = (major - majorStart) * majorStep;
        // Leaves out what lies before the start and from the end point on. For a line of length 0
        // it skips every position, which also keeps the division below from having a zero
        // denominator.
        if (t < 0 || t >= length) {
            continue;
        }
        // Rounding to nearest with halves upward is floor(t * minorDelta / length + 1/2), put over
        // the common denominator 2 * length to stay in whole numbers. For the line from
        // (-1000000000, 10) to (1000000000, 9), at x = 0 the numerator is -2000000000 + 2000000000
        // = 0, so y stays 10. At x = 1 it is -2, which floors to -1, so y is 9.
        const Int128 numerator = Int128{2} * t * minorDelta + length;
        const Int128 denominator = Int128{2} * length;
        Int128 quotient = numerator / denominator;
        // C++ division cuts towards zero, which for a negative value with a remainder is one above
        // the floor. Without this step, falling lines would round differently from rising ones.
        if (numerator % denominator != 0 && numerator < 0) {
            --quotient;
        }
        const int64_t minor = minorStart + static_cast<int64_t>(quotient);
        const Point pixel = acrossMajor ? Point(major, minor) : Point(minor, major);
        // The loop bounds the major coordinate only; the minor one may still be off the surface.
        if (pixel.first >= 0 && pixel.first < width && pixel.second >= 0 && pixel.second < height) {
            pixels.insert(pixel);
        }
    }
    return pixels;
}

// Lines that start far off the surface, at slopes whose rounding is not trivial: where the first
// visible step lies from the start takes the whole 32-bit range, and the pixels must still be the
// line's exactly rounded ones.
TEST(Surface, LinesFromFarOffLandOnTheirExactlyRoundedPixels) {
    const struct {
        Point from;
        Point to;
    } lines[] = {
        {{INT_MIN, -1234567891}, {INT_MAX, 1987654321}},
        {{INT_MAX, 1987654321}, {INT_MIN, -1234567891}},
        {{-2147000001, 7}, {2147000003, 3}},
        {{-2000000000, 2000000000}, {1999999999, -1999999997}},
        {{5, INT_MIN}, {7, INT_MAX}},
        {{INT_MIN + 1, INT_MAX - 2}, {INT_MAX, INT_MIN + 3}},
        {{-1000000007, -333333331}, {40, 20}},
        {{-7, -3}, {41, 29}},
        // Exactly half a pixel off at the surface's edge, rising and falling: halves go up.
        {{-1000000000, 10}, {1000000000, 11}},
        {{-1000000000, 10}, {1000000000, 9}},
    };
    constexpr int32_t WIDTH = 40;
    constexpr int32_t HEIGHT = 30;
    for (const auto& line : lines) {
        SCOPED_TRACE(testing::Message() << "from " << line.from.first << "," << line.from.second << " to "
                                        << line.to.first << "," << line.to.second);
        Surface surface(WIDTH, HEIGHT, nullptr);
        surface.MoveTo(line.from.first, line.from.second);
        surface.LineTo(line.to.first, line.to.second);
        // No pen is selected above, so the surface's initial 1-px black pen draws, the width that
        // ExactLinePixels describes.
        EXPECT_EQ(PixelsNot(surface, RGB_WHITE), ExactLinePixels(line.from, line.to, WIDTH, HEIGHT));
    }
}

TEST(Surface, FillRectLeavesRightAndBottomOutAndClips) {
    // An inverted rectangle such as {5, 5, 2, 2} and one of zero width fill nothing; they are not
    // turned round. The last case spans the whole coordinate range, so its width does not fit in
    // 32 bits and clipping has to come before any such subtraction.
    const struct {
        PixelRect rect;
        PixelRect expected;  // the filled pixels, right and bottom exclusive
    } cases[] = {
        {{2, 3, 5, 6}, {2, 3, 5, 6}},
        {{-3, -4, 2, 1}, {0, 0, 2, 1}},
        {{8, 5, 20, 20}, {8, 5, 10, 8}},
        {{5, 5, 2, 2}, {0, 0, 0, 0}},
        {{5, 5, 5, 6}, {0, 0, 0, 0}},
        {{40, 40, 60, 60}, {0, 0, 0, 0}},
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {0, 0, 10, 8}},
    };
    for (const auto& c : cases) {
        Surface surface(10, 8, nullptr);
        surface.FillRect(c.rect, Brush(RED_COLORREF));
        PointSet expected;
        for (int32_t y = c.expected.top; y < c.expected.bottom; ++y) {
            for (int32_t x = c.expected.left; x < c.expected.right; ++x) {
                expected.insert({x, y});
            }
        }
        SCOPED_TRACE(testing::Message()
                     << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom);
        EXPECT_EQ(PixelsNot(surface, RGB_WHITE), expected);
        // PixelsNot has settled the shape, so one pixel is enough for the colour. An empty
        // expectation has no pixel to look at and passes by the first half.
        EXPECT_TRUE(expected.empty() || surface.Pixel(c.expected.left, c.expected.top) == 0xFF0000u);
    }
}

TEST(Font, DejaVuSansAtElevenPixels) {
    const Font& font = PinnedFont();
    EXPECT_EQ(font.Ascender(), 11);
    EXPECT_EQ(font.LineHeight(), 14);  // ascender 11 + descender 3
    // The text cases further down are worked out from this width of 42 and the line height of 14;
    // another face or size would change their boxes as well.
    EXPECT_EQ(font.TextWidth("2.0 kHz"), 42);
    EXPECT_EQ(font.TextWidth(""), 0);
    // Bytes outside printable ASCII take the face's missing-glyph shape, not nothing.
    EXPECT_GT(font.GlyphOf('\x01').advance, 0);
    // The two bytes lie on either side of printable ASCII, and '\xE9' is a negative number where
    // char is signed, so a plain index by character would not do.
    EXPECT_EQ(font.GlyphOf('\x01').advance, font.GlyphOf('\xE9').advance);
}

TEST(Font, LoadReportsAFileThatIsNoFace) {
    // Two ways to fail: a path that does not exist, and below it a file that can be read but holds
    // no font. Both must give an empty result.
    EXPECT_FALSE(Font::Load(FontFile{"/nonexistent/quorin/font.ttf", 0}, DialogFontPixelSize(BASE_DPI)));
    EXPECT_FALSE(Font::Load(FontFile{"/etc/passwd", 0}, DialogFontPixelSize(BASE_DPI)));
}

TEST(Font, FontconfigFindsASansSerifFaceThatLoads) {
    const std::optional<FontFile> file = FindSansSerifFont();
    // Asserted, not just expected, because the next line dereferences it. The test needs a
    // sans-serif face installed on the machine.
    ASSERT_TRUE(file);
    EXPECT_TRUE(Font::Load(*file, DialogFontPixelSize(BASE_DPI))) << file->path;
    EXPECT_NE(SystemFont(BASE_DPI), nullptr);
}

// On a green surface the text's opaque box shows exactly: no green inside, only green outside,
// and some dark glyph pixels inside.
void ExpectTextBox(const Surface& surface, const PixelRect& box) {
    int32_t wrong = 0;
    int32_t dark = 0;
    for (int32_t y = 0; y < surface.Height(); ++y) {
        for (int32_t x = 0; x < surface.Width(); ++x) {
            const bool inside = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
            const uint32_t pixel = surface.Pixel(x, y);
            // One comparison catches both mistakes: a pixel inside that is still green, and a
            // pixel outside that no longer is.
            wrong += inside == (pixel == GREEN_RGB) ? 1 : 0;
            // The low byte is blue, which is high in the white box and low in dark glyphs. Green
            // has a blue byte of 0 as well, so it has to be excluded by name.
            dark += inside && pixel != GREEN_RGB && (pixel & 0xFF) < 0x80 ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(dark, 20);
}

// Green differs from both the white of the text's box and its dark glyphs, so the edge of the box
// can be found. The surface takes a pointer to the pinned font, which is a static and outlives it.
Surface GreenSurface(int32_t width, int32_t height) {
    Surface surface(width, height, &PinnedFont());
    surface.FillRect({0, 0, width, height}, Brush(GREEN_RGB));
    return surface;
}

TEST(SurfaceText, BoxIsTheAdvanceWideAndALineTallAtTheTopOfTheRect) {
    // The text is 42 wide and 14 tall, so from (10, 5) the box is {10, 5, 52, 19}. Centred in 100
    // pixels, 58 are left over and half of them gives 10 + 29 = 39. In 101 pixels 59 are left
    // over, and 29 go left and 30 right. At the right it starts at 110 - 42 = 68.
    const struct {
        PixelRect rect;
        TextAlign align;
        PixelRect box;
    } cases[] = {
        {{10, 5, 110, 40}, TextAlign::LEFT, {10, 5, 52, 19}},
        {{10, 5, 110, 40}, TextAlign::CENTRE, {39, 5, 81, 19}},
        {{10, 5, 111, 40}, TextAlign::CENTRE, {39, 5, 81, 19}},  // odd slack: the extra pixel goes right
        {{10, 5, 110, 40}, TextAlign::RIGHT, {68, 5, 110, 19}},
        // Clipped to the rectangle: narrower than the text, shorter than the line.
        {{10, 5, 30, 40}, TextAlign::LEFT, {10, 5, 30, 19}},
        {{10, 5, 30, 40}, TextAlign::RIGHT, {10, 5, 30, 19}},
        {{10, 5, 110, 12}, TextAlign::LEFT, {10, 5, 52, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rect.left << "," << c.rect.top << "," << c.rect.right << ","
                                        << c.rect.bottom << " align " << static_cast<int>(c.align));
        Surface surface = GreenSurface(120, 50);
        surface.DrawText("2.0 kHz", c.rect, c.align);
        ExpectTextBox(surface, c.box);
    }
}

TEST(SurfaceText, ClippedAtEveryEdgeOfTheSurfaceWithoutMovingAPixel) {
    const std::string text = "0.500V 286mV @ 0.440 kHz";
    // The last rectangle is 6 rows high, less than a line, and also runs past row 29, so the cut
    // at the rectangle and the cut at the surface both apply to the same text.
    const PixelRect rects[] = {
        {-30, -6, 170, 40}, {20, -9, 220, 40}, {-200, 20, 60, 40}, {50, 22, 250, 60}, {-40, 25, 140, 31},
    };
    constexpr int32_t OFFSET = 300;
    for (const TextAlign align : {TextAlign::LEFT, TextAlign::CENTRE, TextAlign::RIGHT}) {
        for (const PixelRect& rect : rects) {
            Surface small(80, 30, &PinnedFont());
            Surface big(80 + 2 * OFFSET, 30 + 2 * OFFSET, &PinnedFont());
            small.DrawText(text, rect, align);
            big.DrawText(text,
                         {rect.left + OFFSET, rect.top + OFFSET, rect.right + OFFSET, rect.bottom + OFFSET},
                         align);
            ExpectWindowOf(small, big, OFFSET, OFFSET);
        }
    }
}

TEST(SurfaceText, SameTextSamePixelsWhateverThePlace) {
    Surface surface(200, 40, &PinnedFont());
    surface.DrawText("1.0 kHz", {0, 0, 100, 20}, TextAlign::LEFT);
    surface.DrawText("1.0 kHz", {100, 20, 200, 40}, TextAlign::RIGHT);
    // The second text ends at x = 200, so it starts at 200 - width; its top is row 20. Each pixel
    // of the first text is compared with the one at the same offset there.
    const int32_t width = PinnedFont().TextWidth("1.0 kHz");
    for (int32_t y = 0; y < 14; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            ASSERT_EQ(surface.Pixel(x, y), surface.Pixel(200 - width + x, 20 + y)) << x << "," << y;
        }
    }
}

TEST(SurfaceText, NothingIsDrawnWithoutAFont) {
    Surface surface(50, 20, nullptr);
    surface.FillRect({0, 0, 50, 20}, Brush(GREEN_RGB));
    surface.DrawText("0.000V", {0, 0, 50, 20}, TextAlign::LEFT);
    // Not even the opaque box may appear, which is why the surface is made green first: a white
    // box on white would go unseen.
    EXPECT_TRUE(PixelsNot(surface, GREEN_RGB).empty());
}

// ---------------------------------------------------------------------------------------------
// Copies

// A surface whose every row and every third column has a colour of its own, none of them red,
// black or white, so that any pixel a copy leaves stale shows.
Surface PatternSurface(int32_t width, int32_t height) {
    Surface surface(width, height, &PinnedFont());
    for (int32_t y = 0; y < height; ++y) {
        // Adds y to the two low bytes together. At 60 rows they reach 0x5B and 0x6B, so no carry
        // spills into the next byte and the rows stay distinct.
        surface.FillRect({0, y, width, y + 1}, Brush(0x102030u + static_cast<uint32_t>(y) * 0x000101u));
    }
    for (int32_t x = 0; x < width; x += 3) {
        surface.SelectPen(Pen(PenWidth::ONE_PX, 0x305070u + static_cast<uint32_t>(x) * 0x010000u));
        surface.MoveTo(x, 0);
        // The end point is left out, so the line has to aim at `height` to cover the last row,
        // height - 1.
        surface.LineTo(x, height);
    }
    return surface;
}

bool SamePixels(const Surface& a, const Surface& b) {
    // The sizes are compared first, or std::equal could read past the end of the smaller image.
    return a.Width() == b.Width() && a.Height() == b.Height() &&
           std::equal(a.Pixels(), a.Pixels() + static_cast<size_t>(a.Width()) * a.Height(), b.Pixels());
}

void DrawPolyline(Surface& surface, PenWidth width, std::initializer_list<Point> points) {
    surface.SelectPen(Pen(width, RED_COLORREF));
    surface.MoveTo(points.begin()->first, points.begin()->second);
    // The loop visits the first point again, which is a line of length 0 and draws nothing. The
    // list must not be empty, since its first element is read before the loop.
    for (const Point& point : points) {
        surface.LineTo(point.first, point.second);
    }
}

// A frame is drawn on a copy of the grid, and the next frame copies the grid again: only what
// the frame drew is copied back, and whatever was drawn, the copy must again be the grid exactly.
TEST(SurfaceCopy, CopyingBackAfterDrawingGivesTheSourceExactly) {
    using Drawing = void (*)(Surface&);
    const struct {
        const char* name;
        Drawing draw;
    } cases[] = {
        {"2-px line across the top, its doubled pixels off the surface",
         [](Surface& s) {
             DrawPolyline(s, PenWidth::TWO_PX, {{-5, 0}, {70, 3}});
         }},
        {"2-px steep line at the left edge, doubled off the surface",
         [](Surface& s) {
             DrawPolyline(s, PenWidth::TWO_PX, {{0, -3}, {1, 60}});
         }},
        {"trace over the whole width with a spike to the top",
         [](Surface& s) {
             DrawPolyline(s, PenWidth::ONE_PX, {{0, 59}, {40, 58}, {41, 0}, {42, 59}, {80, 59}});
         }},
        {"line from far outside",
         [](Surface& s) {
             DrawPolyline(s, PenWidth::TWO_PX, {{INT_MIN / 2, 10}, {30, 20}});
         }},
        {"rectangle partly outside",
         [](Surface& s) {
             s.FillRect({-5, 30, 10, 100}, Brush(RED_COLORREF));
         }},
        {"text clipped at the right and the bottom",
         [](Surface& s) {
             s.DrawText("286mV @ 0.440 kHz", {40, 50, 200, 70}, TextAlign::CENTRE);
         }},
        {"a frame's worth: trace, marker and label",
         [](Surface& s) {
             DrawPolyline(s, PenWidth::TWO_PX, {{0, 55}, {30, 20}, {79, 57}});
             DrawPolyline(s, PenWidth::ONE_PX, {{0, 59}, {30, 25}, {79, 59}});
             s.FillRect({29, 24, 31, 26}, Brush(RED_COLORREF));
             s.DrawText("572mV @ 1.000 kHz", {0, 5, 140, 25}, TextAlign::CENTRE);
         }},
    };
    const Surface pattern = PatternSurface(80, 60);
    // Room for exactly one 80 x 60 image. It is declared outside the loop, so it outlives the
    // surfaces that are given its address.
    std::vector<uint32_t> windowPixels(80 * 60);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Surface own(80, 60, &PinnedFont());
        Surface onWindowPixels(80, 60, &PinnedFont(), windowPixels.data());
        for (Surface* image : {&own, &onWindowPixels}) {
            // The first copy goes to a new image that has not met the pattern yet; the copies
            // inside the loop are the ones that may restore just what was drawn.
            image->CopyPixelsFrom(pattern);
            ASSERT_TRUE(SamePixels(*image, pattern));
            // Twice: what the first copy back put right must not be taken for drawn again.
            for (int frame = 0; frame < 2; ++frame) {
                c.draw(*image);
                // Without this check a case whose drawing missed the surface would pass while
                // testing nothing.
                ASSERT_FALSE(SamePixels(*image, pattern)) << "the case draws nothing";
                image->CopyPixelsFrom(pattern);
                EXPECT_TRUE(SamePixels(*image, pattern)) << "frame " << frame;
            }
        }
    }
}

TEST(SurfaceCopy, ASourceThatChangedOrAnotherSourceIsCopiedWhole) {
    Surface source = PatternSurface(80, 60);
    Surface image(80, 60, &PinnedFont());
    image.CopyPixelsFrom(source);
    // Drawn on the source, where the image has drawn nothing since.
    source.FillRect({10, 10, 70, 50}, Brush(RED_COLORREF));
    // The image has drawn nothing since its last copy, so restoring its own drawing alone would
    // leave the red rectangle out. The change on the source's side has to be noticed.
    image.CopyPixelsFrom(source);
    EXPECT_TRUE(SamePixels(image, source));

    // Another source of the same size.
    Surface other(80, 60, &PinnedFont());
    other.DrawText("1.0 kHz", {0, 0, 80, 60}, TextAlign::LEFT);
    image.CopyPixelsFrom(other);
    EXPECT_TRUE(SamePixels(image, other));
    // The source has not changed since the image last copied it, but the image now holds the other
    // surface's pixels, so having copied this source before is no reason to skip anything.
    image.CopyPixelsFrom(source);
    EXPECT_TRUE(SamePixels(image, source));
}

// The image is wider but shorter than the source, so one copy tests both directions: the source's
// third row has nowhere to go, and the image's columns 4 and 5 have no source and must stay green.
TEST(SurfaceCopy, SurfacesOfOtherSizesMeetTopLeftOnTopLeft) {
    const Surface source = PatternSurface(4, 3);
    Surface image = GreenSurface(6, 2);
    image.CopyPixelsFrom(source);
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 0; x < 6; ++x) {
            EXPECT_EQ(image.Pixel(x, y), x < 4 ? source.Pixel(x, y) : GREEN_RGB) << x << "," << y;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Memory

namespace {

// Kilobytes of the mapping that holds `address` that the kernel backs with huge pages.
long AnonHugeKilobytesAt(const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        // A mapping starts with a line such as "start-end" in hexadecimal, followed by its
        // attribute lines. An attribute can begin with a hex digit too: "AnonHugePages:" reads as
        // A, then 'n' where the dash should be, and fails on the next number.
        if (range >> std::hex >> start >> dash >> end && dash == '-') {
            // Set anew at each mapping's first line, so the attribute lines that follow are taken
            // for the right mapping. The end address is exclusive.
            inside = start <= at && at < end;
        } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
            // std::stol skips the blanks after the colon and stops at the unit, leaving the number
            // of kilobytes.
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return 0;
}

}  // namespace

TEST(Memory, LargeTablesAreBackedWithLargePagesOnceAdvised) {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(setting, modes);
    // The active mode stands in brackets, as in "always [madvise] never". The line is empty when
    // the file cannot be read, as on a kernel without this feature, and then there is nothing to
    // test either.
    if (modes.empty() || modes.find("[never]") != std::string::npos) {
        GTEST_SKIP() << "this system gives no program huge pages";
    }
    // Two large pages' worth, touched first with small pages, as the kernel tables are built.
    std::vector<float, LargePageAllocator<float>> table(2 * LARGE_PAGE_BYTES / sizeof(float), 1.0f);
    // The kernel can put a large page only on an address that is a multiple of its size; an
    // unaligned table of this size would hold just one whole large page.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(table.data()) % LARGE_PAGE_BYTES, 0u);
    AdviseLargePages({reinterpret_cast<const std::byte*>(table.data()), table.size() * sizeof(float)});
    // 2048 kB is one page of 2 MiB, so a single large page is enough to pass. The figure is read
    // straight after the call, so the pages must have been replaced by the time it returns.
    EXPECT_GE(AnonHugeKilobytesAt(table.data()), 2048) << "the kernel may refuse when memory is fragmented";
    EXPECT_EQ(table.back(), 1.0f) << "the contents stay";
}
