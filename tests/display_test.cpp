#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "display/display.h"
#include "tests/pinned_font.h"
#include "tests/support/allocation_count.h"
#include "tests/support/analysis_blocks.h"
#include "tests/support/debug_output_capture.h"

namespace {

constexpr ViewRect VIEW{0, 0, 480, 325};
constexpr uint32_t DECADE_RGB = 0x646464u;
constexpr uint32_t KILOHERTZ_RGB = 0xC8C8C8u;
constexpr uint32_t MINOR_RGB = 0xE6E6E6u;
constexpr uint32_t PINK_RGB = 0xFFC8C8u;
constexpr uint32_t RED_RGB = 0xFF0000u;
constexpr uint32_t GREEN_RGB = 0x00FF00u;  // the same as a COLORREF
constexpr uint32_t CURSOR_RGB = 0x0066CCu;
// DejaVu Sans at 11 px: 14 rows under FreeType, 13 under GDI, which measures the line by the
// face's Windows ascent and descent.
const int32_t LINE_HEIGHT = PinnedFont().LineHeight();

const GridPens PENS{Pen(PenWidth::ONE_PX, DECADE_COLORREF), Pen(PenWidth::ONE_PX, KILOHERTZ_COLORREF),
                    Pen(PenWidth::ONE_PX, MINOR_COLORREF)};

Surface GridSurface() {
    Surface surface(VIEW.Width(), VIEW.Height(), &PinnedFont());
    DrawGrid(surface, VIEW, PENS);
    return surface;
}

int32_t CountPixels(const Surface& surface, uint32_t rgb, const PixelRect& area) {
    int32_t count = 0;
    for (int32_t y = std::max(area.top, 0); y < std::min(area.bottom, surface.Height()); ++y) {
        for (int32_t x = std::max(area.left, 0); x < std::min(area.right, surface.Width()); ++x) {
            count += surface.Pixel(x, y) == rgb ? 1 : 0;
        }
    }
    return count;
}

// Glyph pixels: black blended onto white, darker than half.
int32_t CountDarkPixels(const Surface& surface, const PixelRect& area) {
    int32_t count = 0;
    for (int32_t y = std::max(area.top, 0); y < std::min(area.bottom, surface.Height()); ++y) {
        for (int32_t x = std::max(area.left, 0); x < std::min(area.right, surface.Width()); ++x) {
            count += (surface.Pixel(x, y) & 0xFFu) < 0x80u ? 1 : 0;
        }
    }
    return count;
}

constexpr PixelRect WHOLE{0, 0, 480, 325};

// ---------------------------------------------------------------------------------------------
// Grid

TEST(Grid, VerticalLinesInTheirColumnsAndColours) {
    const Surface grid = GridSurface();
    const struct {
        int32_t frequencyHz;
        int32_t x;
        uint32_t rgb;
    } lines[] = {
        {10, 0, DECADE_RGB},    {100, 160, DECADE_RGB}, {1000, 320, DECADE_RGB}, {20, 48, MINOR_RGB},
        {500, 271, MINOR_RGB},  {2000, 368, MINOR_RGB}, {5000, 431, MINOR_RGB},  {9500, 476, MINOR_RGB},
        {4000, 416, MINOR_RGB}, {1500, -1, MINOR_RGB},  {90, -1, MINOR_RGB},     {900, -1, MINOR_RGB},
    };
    for (const auto& line : lines) {
        const int32_t x = line.x >= 0 ? line.x : FrequencyToX(static_cast<float>(line.frequencyHz), 480);
        EXPECT_EQ(x, FrequencyToX(static_cast<float>(line.frequencyHz), 480));
        SCOPED_TRACE(testing::Message() << line.frequencyHz << " Hz at x " << x);
        EXPECT_EQ(grid.Pixel(x, 20), line.rgb);
        EXPECT_EQ(grid.Pixel(x, 200), line.rgb);
        EXPECT_EQ(grid.Pixel(x, 324), line.rgb);
        // Nothing of the line above row 20; rows 14 to 19 are below every label box.
        for (int32_t y = LINE_HEIGHT; y < 20; ++y) {
            EXPECT_EQ(grid.Pixel(x, y), RGB_WHITE) << "row " << y;
        }
    }
}

TEST(Grid, NoVerticalLineReachesTheTopTwentyRows) {
    const Surface grid = GridSurface();
    // Away from the labels, the whole band is white; under them only text boxes are there.
    for (const PixelRect band : {PixelRect{0, LINE_HEIGHT, 480, 20}, PixelRect{410, 0, 480, 20}}) {
        EXPECT_EQ(CountPixels(grid, RGB_WHITE, band), (band.right - band.left) * (band.bottom - band.top));
    }
    for (const uint32_t rgb : {DECADE_RGB, MINOR_RGB, KILOHERTZ_RGB}) {
        for (int32_t x = 0; x < 480; ++x) {
            int32_t run = 0;  // a grid line shows as a run of its colour down the column
            for (int32_t y = 0; y < 20; ++y) {
                run = grid.Pixel(x, y) == rgb ? run + 1 : 0;
                ASSERT_LT(run, 3) << "x " << x << " y " << y;
            }
        }
    }
}

TEST(Grid, ElevenVoltageLinesAcrossTheWholeWidth) {
    const Surface grid = GridSurface();
    const std::vector<int32_t> rows = {297, 269, 240, 212, 184,
                                       155, 127, 98,  70,  42};  // 325 is off the surface
    for (const int32_t y : rows) {
        EXPECT_EQ(CountPixels(grid, MINOR_RGB, {0, y, 480, y + 1}), 480) << "row " << y;
    }
    // At x 10 (between the 10 Hz and 20 Hz lines, below the labels) only those rows are grey.
    for (int32_t y = LINE_HEIGHT; y < 325; ++y) {
        const bool isLine = std::find(rows.begin(), rows.end(), y) != rows.end();
        EXPECT_EQ(grid.Pixel(10, y), isLine ? MINOR_RGB : RGB_WHITE) << "row " << y;
    }
    EXPECT_EQ(VoltsToY(0.0f, VIEW), 325);
}

// Each label's box holds exactly the pixels the same text gives on its own.
TEST(Grid, LabelsDrawnAndSkipped) {
    const Surface grid = GridSurface();
    const struct {
        const char* text;
        PixelRect rect;
        TextAlign align;
    } labels[] = {
        {"2.0 kHz", {368, 0, 488, 32}, TextAlign::LEFT},
        {"10 Hz", {0, 0, 150, 32}, TextAlign::LEFT},
        {"100 Hz", {160, 0, 310, 32}, TextAlign::LEFT},
        {"1.0 kHz", {320, 0, 470, 32}, TextAlign::LEFT},
        {"0.000V", {380, 309, 476, 324}, TextAlign::RIGHT},
        {"0.100V", {380, 253, 476, 268}, TextAlign::RIGHT},
        {"0.200V", {380, 196, 476, 211}, TextAlign::RIGHT},
        {"0.300V", {380, 139, 476, 154}, TextAlign::RIGHT},
        {"0.400V", {380, 82, 476, 97}, TextAlign::RIGHT},
        {"0.500V", {380, 26, 476, 41}, TextAlign::RIGHT},
    };
    for (const auto& label : labels) {
        SCOPED_TRACE(label.text);
        Surface alone(480, 325, &PinnedFont());
        alone.DrawText(label.text, label.rect, label.align);
        const int32_t width = PinnedFont().TextWidth(label.text);
        const int32_t left = label.align == TextAlign::LEFT ? label.rect.left : label.rect.right - width;
        const int32_t bottom = std::min(label.rect.top + LINE_HEIGHT, label.rect.bottom);
        int32_t mismatches = 0;
        for (int32_t y = label.rect.top; y < bottom; ++y) {
            for (int32_t x = left; x < std::min(left + width, 480); ++x) {
                mismatches += grid.Pixel(x, y) != alone.Pixel(x, y) ? 1 : 0;
            }
        }
        EXPECT_EQ(mismatches, 0);
        EXPECT_GT(CountDarkPixels(alone, {left, label.rect.top, left + width, bottom}), 20);
    }
    // Where 4.0, 6.0 and 8.0 kHz would have gone (x 416, 444, 464), right of the 2.0 kHz box: white.
    const int32_t right2k = 368 + PinnedFont().TextWidth("2.0 kHz");
    EXPECT_EQ(CountPixels(grid, RGB_WHITE, {right2k, 0, 480, 20}), (480 - right2k) * 20);
    // The lines between the tenths carry no label: no glyph pixel where their labels would go.
    for (const int32_t y : {297, 240, 184, 127, 70}) {
        EXPECT_EQ(CountDarkPixels(grid, {380, y - 16, 476, y - 1}), 0) << "row " << y;
    }
}

TEST(Grid, LeavesTheSelectedPenAsItFoundIt) {
    Surface surface(480, 325, &PinnedFont());
    const Pen mine(PenWidth::TWO_PX, 0x123456u);
    surface.SelectPen(mine);
    DrawGrid(surface, VIEW, PENS);
    const Pen back = surface.SelectPen(mine);
    EXPECT_EQ(back.Rgb(), mine.Rgb());
    EXPECT_EQ(back.Width(), PenWidth::TWO_PX);
}

TEST(BackBuffer, CachedGridIsTheGridDrawnAfresh) {
    const Surface fresh = GridSurface();
    BackBuffer buffer(480, 325, &PinnedFont());
    for (int frame = 0; frame < 2; ++frame) {
        Surface& image = buffer.StartFrame(VIEW);
        ASSERT_EQ(std::memcmp(image.Pixels(), fresh.Pixels(), 480 * 325 * sizeof(uint32_t)), 0)
            << "frame " << frame;
        // Draw over it; the next frame must start from the clean grid again.
        image.FillRect({0, 0, 480, 325}, Brush(GREEN_RGB));
    }
    // A different view gets its own grid.
    const ViewRect smaller{0, 0, 480, 200};
    Surface freshSmaller(480, 325, &PinnedFont());
    DrawGrid(freshSmaller, smaller, PENS);
    const Surface& image = buffer.StartFrame(smaller);
    EXPECT_EQ(std::memcmp(image.Pixels(), freshSmaller.Pixels(), 480 * 325 * sizeof(uint32_t)), 0);
}

// ---------------------------------------------------------------------------------------------
// Peak marker and label

TEST(PeakLabel, Texts) {
    const struct {
        float level;
        float frequencyHz;
        const char* text;
    } cases[] = {
        {0.05f, 440.0f, "286mV @ 0.440 kHz"},
        {0.0f, 0.0f, "  0mV @ 0.000 kHz"},
        {0.09995f, 1000.0f, "572mV @ 1.000 kHz"},
        {0.2f, 9857.0f, "1144mV @ 9.857 kHz"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(FormatPeakLabel(SpectrumPeak{0, 0, c.level, c.frequencyHz}).data(), c.text);
    }
}

// On a green surface for `dpi` drawn with `font`: the red marker pixels, the label's white box, and
// green everywhere else.
void ExpectMarkerAndLabel(const SpectrumPeak& peak, const PixelRect& marker, const PixelRect& box,
                          const Font& font = PinnedFont(), int32_t dpi = BASE_DPI) {
    Surface surface(480, 325, &font, dpi);
    surface.FillRect(WHOLE, Brush(GREEN_RGB));
    DrawPeakMarkerAndLabel(surface, peak);
    int32_t wrong = 0;
    for (int32_t y = 0; y < 325; ++y) {
        for (int32_t x = 0; x < 480; ++x) {
            const uint32_t pixel = surface.Pixel(x, y);
            const bool inMarker =
                x >= marker.left && x < marker.right && y >= marker.top && y < marker.bottom;
            const bool inBox = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
            if (inMarker) {
                wrong += pixel != RED_RGB ? 1 : 0;
            } else if (inBox) {
                wrong += pixel == GREEN_RGB || pixel == RED_RGB ? 1 : 0;
            } else {
                wrong += pixel != GREEN_RGB ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(PeakMarker, MarkerAndLabelLandWhereTheyShould) {
    const int32_t width = PinnedFont().TextWidth("286mV @ 0.440 kHz");
    ASSERT_EQ(width, 115);
    const struct {
        const char* name;
        SpectrumPeak peak;
        PixelRect marker;
        PixelRect box;
    } cases[] = {
        // Label rectangle (0, 80, 140, 100): the box is centred in it, at its top.
        {"column 30 row 100",
         {30, 100, 0.05f, 440.0f},
         {29, 99, 31, 101},
         {12, 80, 12 + width, 80 + LINE_HEIGHT}},
        // The label's centre is raised to column 70, so it stays whole at the left edge.
        {"column 5", {5, 100, 0.05f, 440.0f}, {4, 99, 6, 101}, {12, 80, 12 + width, 80 + LINE_HEIGHT}},
        // At the right edge the surface clips the label: rectangle (408, 180, 548, 200).
        {"column 478", {478, 200, 0.05f, 440.0f}, {477, 199, 479, 201}, {420, 180, 480, 180 + LINE_HEIGHT}},
        // Near the top: rectangle (150, -12, 290, 8), box rows -12 to LINE_HEIGHT - 13.
        {"row 8", {220, 8, 0.05f, 440.0f}, {219, 7, 221, 9}, {162, 0, 162 + width, LINE_HEIGHT - 12}},
        // Above the top of the view (a level over 0.1 + 1/3250): nothing on the surface.
        {"row -2", {220, -2, 0.05f, 440.0f}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectMarkerAndLabel(c.peak, c.marker, c.box);
    }
}

// At 192 dpi the label's rectangle is twice as large: 140 columns either side of the peak (of
// column 140 at least) and 40 rows above it; the text, 21 px, fits it.
TEST(PeakMarker, AtOtherDpiTheLabelKeepsItsPlaceBesideThePeak) {
    const Font font = PinnedFontAt(192);
    const int32_t width = font.TextWidth("286mV @ 0.440 kHz");
    const int32_t line = font.LineHeight();
    ASSERT_LE(line, 40);
    ASSERT_LE(width, 280);
    const int32_t left = (280 - width) / 2;
    SCOPED_TRACE("column 300 row 200");
    ExpectMarkerAndLabel({300, 200, 0.05f, 440.0f}, {299, 199, 301, 201},
                         {160 + left, 160, 160 + left + width, 160 + line}, font, 192);
    SCOPED_TRACE("column 5 row 100");
    ExpectMarkerAndLabel({5, 100, 0.05f, 440.0f}, {4, 99, 6, 101}, {left, 60, left + width, 60 + line}, font,
                         192);
}

// Whether `text`, drawn by `font` alone, shows whole in `surface`: its box (the advance wide, a line
// tall, white behind black glyphs) pixel for pixel somewhere.
bool ShowsWhole(const Surface& surface, const Font& font, std::string_view text) {
    const int32_t width = font.TextWidth(text);
    const int32_t height = font.LineHeight();
    Surface alone(width, height, &font);
    alone.DrawText(text, {0, 0, width, height}, TextAlign::LEFT);
    for (int32_t top = 0; top + height <= surface.Height(); ++top) {
        for (int32_t left = 0; left + width <= surface.Width(); ++left) {
            bool same = true;
            for (int32_t y = 0; y < height && same; ++y) {
                same = std::equal(alone.Pixels() + y * width, alone.Pixels() + (y + 1) * width,
                                  surface.Pixels() + (top + y) * surface.Width() + left);
            }
            if (same) {
                return true;
            }
        }
    }
    return false;
}

// At each dpi the view is the dialog's size there and the text the dialog font's: every label of
// the grid shows whole, none cut by its rectangle (at 192 dpi the 96-dpi voltage rectangles, 15
// rows, cut the 25-row line of the 21-px text).
TEST(Grid, LabelsAreWholeAtEveryDpi) {
    for (const int32_t dpi : {72, 96, 120, 144, 150, 168, 192, 240, 288, 384, 480}) {
        SCOPED_TRACE(std::to_string(dpi) + " dpi");
        const Font font = PinnedFontAt(dpi);
        const PixelSize size = DialogUnitsToPixels(320, 200, dpi);
        Surface surface(size.widthPx, size.heightPx, &font, dpi);
        DrawGrid(surface, {0, 0, size.widthPx, size.heightPx}, PENS);
        for (const char* label : {"10 Hz", "100 Hz", "1.0 kHz", "2.0 kHz", "0.000V", "0.100V", "0.200V",
                                  "0.300V", "0.400V", "0.500V"}) {
            EXPECT_TRUE(ShowsWhole(surface, font, label)) << label;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Frames

TEST(RenderFrame, SilenceMarksAndLabelsTheBottomLeftCorner) {
    // No column rises above 0: the analysis reports column 0, row H, and the marker and label are
    // drawn there: one red pixel at (0, 324), the label box in rows 305 to 318.
    BackBuffer buffer(480, 325, &PinnedFont());
    PeakHoldTrace hold = MakePeakHoldTrace(VIEW);
    FrameResult result;
    const std::vector<int16_t> zeros(CAPTURE_BUFFER_SAMPLES, 0);
    RenderFrame(buffer, VIEW, zeros, hold, result);
    const Surface& image = buffer.Image();
    EXPECT_EQ(result.peak.column, 0);
    EXPECT_EQ(result.peak.row, 325);
    EXPECT_EQ(CountPixels(image, RED_RGB, WHOLE), 1);
    EXPECT_EQ(image.Pixel(0, 324), RED_RGB);
    const int32_t width = PinnedFont().TextWidth("  0mV @ 0.000 kHz");
    const int32_t left = (140 - width) / 2;
    Surface alone(480, 325, &PinnedFont());
    alone.DrawText("  0mV @ 0.000 kHz", {0, 305, 140, 325}, TextAlign::CENTRE);
    for (int32_t y = 305; y < 305 + LINE_HEIGHT; ++y) {
        for (int32_t x = left; x < left + width; ++x) {
            ASSERT_EQ(image.Pixel(x, y), alone.Pixel(x, y)) << x << "," << y;
        }
    }
    // The peak-hold trace at row H shows as the upper row of its 2-px line; the spectrum trace at
    // row H is off the surface.
    // Pink from x 1 (x 0 is the marker) to 478 (the end point, 479, is left out).
    EXPECT_EQ(CountPixels(image, PINK_RGB, {0, 324, 480, 325}), 478);
    EXPECT_EQ(image.Pixel(479, 324), RGB_WHITE);
    EXPECT_EQ(CountPixels(image, PINK_RGB, {0, 0, 480, 324}), 0);
}

TEST(RenderFrame, PeakHoldShowsTheTraceAsItStoodBeforeTheFrame) {
    BackBuffer buffer(480, 325, &PinnedFont());
    PeakHoldTrace hold = MakePeakHoldTrace(VIEW);
    FrameResult result;
    const std::vector<int16_t> tone = ToneBlock(1000.0, 13107.0);
    const std::vector<int16_t> zeros(CAPTURE_BUFFER_SAMPLES, 0);

    RenderFrame(buffer, VIEW, tone, hold, result);
    EXPECT_EQ(result.peak.column, 320);
    EXPECT_EQ(result.peak.row, 1);
    EXPECT_EQ(hold.rows[320], 1);
    // The tone's frame: the spectrum trace rises to row 1 at column 320 (columns 319 and 321 are
    // at rows 94 and 97), the pink trace still lies at the bottom.
    EXPECT_EQ(CountPixels(buffer.Image(), PINK_RGB, {0, 0, 480, 324}), 0);
    for (int32_t y = 2; y < 98; ++y) {
        EXPECT_GE(CountPixels(buffer.Image(), RGB_BLACK, {319, y, 322, y + 1}), 1) << "row " << y;
    }
    // Rows 0 and 1 hold the grid with its labels and the marker, which covers the trace's top:
    // nothing else (the labels' glyphs may reach row 1, depending on the face's ascent).
    const Surface grid = GridSurface();
    int32_t changedOutsideMarker = 0;
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 0; x < 480; ++x) {
            const bool inMarker = x == 319 || x == 320;
            changedOutsideMarker += !inMarker && buffer.Image().Pixel(x, y) != grid.Pixel(x, y) ? 1 : 0;
        }
    }
    EXPECT_EQ(changedOutsideMarker, 0);
    EXPECT_EQ(CountPixels(buffer.Image(), RED_RGB, {319, 0, 321, 2}), 4);

    RenderFrame(buffer, VIEW, zeros, hold, result);
    // The next frame, silent: the pink trace now holds the tone's shape; no black trace above row H.
    EXPECT_EQ(hold.rows[320], 1);
    EXPECT_GE(CountPixels(buffer.Image(), PINK_RGB, {318, 0, 322, 98}), 2 * (98 - 1));
    EXPECT_EQ(CountPixels(buffer.Image(), PINK_RGB, {0, 0, 300, 324}), 0);
    EXPECT_EQ(CountPixels(buffer.Image(), RGB_BLACK, {200, 40, 370, 300}), 0);
}

TEST(RenderFrame, NoKilohertzPenColourSurvivesInAFinishedFrame) {
    BackBuffer buffer(480, 325, &PinnedFont());
    PeakHoldTrace hold = MakePeakHoldTrace(VIEW);
    FrameResult result;
    const std::vector<int16_t> tone = ToneBlock(2000.0, 9000.0);
    RenderFrame(buffer, VIEW, tone, hold, result);
    RenderFrame(buffer, VIEW, tone, hold, result);
    // Antialiased glyph edges may take any grey, 200 included: the peak label is left out.
    const SpectrumPeak& peak = result.peak;
    const int32_t centre = std::max(peak.column, 70);
    const PixelRect label{centre - 70, peak.row - 20, centre + 70, peak.row};
    EXPECT_EQ(
        CountPixels(buffer.Image(), KILOHERTZ_RGB, WHOLE) - CountPixels(buffer.Image(), KILOHERTZ_RGB, label),
        0);
    for (int32_t frequencyHz = 1000; frequencyHz < 10000; frequencyHz += 1000) {
        const int32_t x = FrequencyToX(static_cast<float>(frequencyHz), 480);
        EXPECT_EQ(CountPixels(buffer.Image(), KILOHERTZ_RGB, {x, 0, x + 1, 325}), 0) << frequencyHz << " Hz";
    }
}

// ---------------------------------------------------------------------------------------------
// DrawSpectrumFrame

class RecordingPaintDevice : public PaintDevice {
public:
    // A device whose window has a picture of its own of the given size, filled with `fill`.
    void GiveWindowSurface(int32_t widthPx, int32_t heightPx, uint32_t fill) {
        windowPixels.assign(static_cast<size_t>(widthPx) * static_cast<size_t>(heightPx), fill);
        windowSurface.emplace(widthPx, heightPx, SystemFont(BASE_DPI), windowPixels.data());
    }
    int32_t Dpi() const override { return BASE_DPI; }
    Surface* WindowSurface() override { return windowSurface ? &*windowSurface : nullptr; }
    void CopyFromSurface(const Surface& surface) override {
        ++copies;
        copiedWindowSurface = windowSurface && &surface == &*windowSurface;
        pixels.assign(surface.Pixels(), surface.Pixels() + surface.Width() * surface.Height());
    }
    int32_t copies = 0;
    bool copiedWindowSurface = false;
    std::vector<uint32_t> pixels;
    std::vector<uint32_t> windowPixels;
    std::optional<Surface> windowSurface;
};

// What the capture callback does with a delivered buffer.
void DeliverBlock(const std::vector<int16_t>& samples) {
    std::lock_guard guard(g_sampleBlock.lock);
    std::copy(samples.begin(), samples.end(), g_sampleBlock.samples.begin());
    g_sampleBlock.count = static_cast<int32_t>(samples.size());
    ++g_buffersReceived;
}

// One paint as the application does it: a frame only when a block waits, then the count cleared.
std::string PaintAndCaptureDiagnostics(RecordingPaintDevice& device, PeakHoldTrace& hold) {
    StartCapturingDebugOutput();
    if (LatestBlockCount() > 0) {
        DrawSpectrumFrame(device, VIEW, hold);
        ClearLatestBlock();
    }
    return StopCapturingDebugOutput();
}

TEST(DrawSpectrumFrame, DiagnosticLineEveryTwentiethFrame) {
    GetBackBuffer(480, 325, BASE_DPI);  // a missing-font message, if any, comes now, not inside a frame
    g_framesDrawn = 0;
    g_buffersReceived = 0;
    RecordingPaintDevice device;
    PeakHoldTrace hold = MakePeakHoldTrace(VIEW);
    const std::vector<int16_t> zeros(CAPTURE_BUFFER_SAMPLES, 0);
    for (int i = 0; i < 5; ++i) {
        DeliverBlock(zeros);  // five blocks replaced before they were drawn
    }
    for (int32_t frame = 1; frame <= 40; ++frame) {
        DeliverBlock(zeros);
        const std::string diagnostics = PaintAndCaptureDiagnostics(device, hold);
        if (frame == 20) {
            EXPECT_EQ(diagnostics, "processed buffers : 80% \n");  // 20 frames of 25 blocks
        } else if (frame == 40) {
            EXPECT_EQ(diagnostics, "processed buffers : 88% \n");  // 40 of 45
        } else {
            EXPECT_EQ(diagnostics, "") << "frame " << frame;
        }
    }
    EXPECT_EQ(g_framesDrawn, 40);
    EXPECT_EQ(device.copies, 40);
    // No block waiting: nothing drawn, nothing counted.
    EXPECT_EQ(PaintAndCaptureDiagnostics(device, hold), "");
    EXPECT_EQ(g_framesDrawn, 40);
    EXPECT_EQ(device.copies, 40);
}

TEST(DrawSpectrumFrame, ShareStaysRightPastTheThirtyTwoBitRangeOfFramesTimesHundred) {
    g_framesDrawn = 21474839;  // the next frame is 21 474 840: x 100 is past 2^31 - 1
    g_buffersReceived = 21474839;
    RecordingPaintDevice device;
    PeakHoldTrace hold = MakePeakHoldTrace(VIEW);
    DeliverBlock(std::vector<int16_t>(CAPTURE_BUFFER_SAMPLES, 0));
    EXPECT_EQ(PaintAndCaptureDiagnostics(device, hold), "processed buffers : 100% \n");
}

TEST(DrawSpectrumFrame, CopiesTheWholeFrameOfTheWaitingBlockOnce) {
    g_framesDrawn = 0;
    RecordingPaintDevice device;
    PeakHoldTrace hold = MakePeakHoldTrace(VIEW);
    const std::vector<int16_t> tone = ToneBlock(1000.0, 13107.0);
    DeliverBlock(tone);
    PaintAndCaptureDiagnostics(device, hold);
    ASSERT_EQ(device.copies, 1);
    EXPECT_EQ(hold.rows[320], 1);

    // The same block through RenderFrame on a buffer of the same font gives the same image.
    BackBuffer reference(480, 325, SystemFont(BASE_DPI));
    PeakHoldTrace referenceHold = MakePeakHoldTrace(VIEW);
    FrameResult result;
    RenderFrame(reference, VIEW, tone, referenceHold, result);
    EXPECT_EQ(std::memcmp(device.pixels.data(), reference.Image().Pixels(), 480 * 325 * sizeof(uint32_t)), 0);
    EXPECT_EQ(&GetBackBuffer(100, 100, BASE_DPI), &GetBackBuffer(480, 325, BASE_DPI));
    EXPECT_EQ(GetBackBuffer(100, 100, BASE_DPI).Image().Width(), 480);
}

TEST(DrawSpectrumFrame, DrawsInPlaceOnAWindowSurfaceOfTheViewSizeAndShowsThatSurface) {
    const std::vector<int16_t> tone = ToneBlock(1000.0, 13107.0);
    BackBuffer reference(480, 325, SystemFont(BASE_DPI));
    PeakHoldTrace referenceHold = MakePeakHoldTrace(VIEW);
    FrameResult result;
    RenderFrame(reference, VIEW, tone, referenceHold, result);
    struct Case {
        int32_t widthPx, heightPx;
        bool inPlace;
    };
    // A picture of another size than the view is not drawn on; the back buffer is, as without one.
    for (const Case& c : {Case{480, 325, true}, Case{100, 100, false}}) {
        SCOPED_TRACE(testing::Message() << c.widthPx << " x " << c.heightPx);
        RecordingPaintDevice device;
        device.GiveWindowSurface(c.widthPx, c.heightPx, PINK_RGB);  // what the grid must cover
        PeakHoldTrace hold = MakePeakHoldTrace(VIEW);
        DeliverBlock(tone);
        PaintAndCaptureDiagnostics(device, hold);
        ASSERT_EQ(device.copies, 1);
        EXPECT_EQ(device.copiedWindowSurface, c.inPlace);
        ASSERT_EQ(device.pixels.size(), 480u * 325u);
        EXPECT_EQ(std::memcmp(device.pixels.data(), reference.Image().Pixels(), 480 * 325 * sizeof(uint32_t)), 0);
        if (!c.inPlace) {
            EXPECT_EQ(std::count(device.windowPixels.begin(), device.windowPixels.end(), PINK_RGB), 100 * 100);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// What the user lays over a frame

TEST(Readout, Texts) {
    const struct {
        int32_t column;
        float level;
        const char* text;
    } cases[] = {
        {348, 0.04895f, "1.496 kHz  280.1 mV"},  // 1 496.2 Hz, 280.09 mV
        {320, 0.1f, "1.000 kHz  572.2 mV"},      // the top of the view
        {0, 0.0f, "0.010 kHz    0.0 mV"},        // silence: the level as the label's, padded
        {479, 0.25f, "9.857 kHz  1430.5 mV"},    // a full-scale sine on the last column
        {160, 0.00001f, "0.100 kHz    0.1 mV"},  // 0.057 mV rounds up
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(FormatReadout(c.column, 480, c.level).data()), c.text) << c.column;
    }
}

// The pointer's readout is the exact level of its column in the frame's own block.
TEST(Readout, PointerReadoutIsTheColumnsExactLevel) {
    const std::vector<int16_t> tone = ToneBlock(1000.0, 4000.0);
    for (const int32_t column : {0, 47, 48, 319, 320, 330, 479}) {
        float level = 0.0f;
        ExactColumnLevels(tone, VIEW, column, {&level, 1});
        const std::optional<ReadoutText> readout = PointerReadout(tone, VIEW, {column, false});
        ASSERT_TRUE(readout);
        EXPECT_EQ(std::string(readout->data()), std::string(FormatReadout(column, 480, level).data()));
    }
    EXPECT_FALSE(PointerReadout(tone, VIEW, {}));
    EXPECT_FALSE(PointerReadout(tone, VIEW, {480, false}));
    EXPECT_FALSE(PointerReadout(tone, VIEW, {-1, false}));
}

// The widest readout and peak label a frame can have: four digits of millivolts (a level of 0.5
// is 2 861 mV, more than a full-scale square wave's fundamental) at the last column.
constexpr const char* WIDEST_READOUT = "9.857 kHz  2861.0 mV";

bool Overlap(const PixelRect& a, const PixelRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Wherever the peak lies, at every dpi, the readout keeps off its marker and label, stays whole in
// the view on the bottom line, and covers no label of the grid.
TEST(Readout, NeverCoversThePeaksLabelNorAnyLabelOfTheGrid) {
    for (const int32_t dpi : {72, 96, 120, 144, 168, 192, 288, 480}) {
        SCOPED_TRACE(std::to_string(dpi) + " dpi");
        const Font font = PinnedFontAt(dpi);
        const PixelSize size = DialogUnitsToPixels(320, 200, dpi);
        const ViewRect view{0, 0, size.widthPx, size.heightPx};
        Surface grid(size.widthPx, size.heightPx, &font, dpi);
        DrawGrid(grid, view, PENS);
        const int32_t readoutWidth = font.TextWidth(WIDEST_READOUT);
        int32_t placedRight = 0;
        for (int32_t column = 0; column < view.Width(); ++column) {
            for (int32_t row = -40; row <= view.Height() + 2; ++row) {
                const SpectrumPeak peak{column, row, 0.5f, 9857.0f};
                const PixelRect box = ReadoutRect(grid, view, WIDEST_READOUT, peak);
                ASSERT_EQ(box.right - box.left, readoutWidth) << "column " << column << " row " << row;
                ASSERT_FALSE(Overlap(box, PeakMarkBox(grid, peak))) << "column " << column << " row " << row;
                placedRight += box.left > view.Width() / 3 ? 1 : 0;
            }
        }
        EXPECT_GT(placedRight, 0);
        // Each place: the grid under it holds lines, never a label's ink (any other colour).
        for (const SpectrumPeak peak :
             {SpectrumPeak{300, 150, 0.5f, 1000.0f}, SpectrumPeak{0, view.Height(), 0, 0},
              SpectrumPeak{view.Width() / 3, view.Height() - 2, 0.5f, 1000.0f}}) {
            const PixelRect box = ReadoutRect(grid, view, WIDEST_READOUT, peak);
            EXPECT_LE(box.bottom, view.Height());
            int32_t ink = 0;
            for (int32_t y = box.top; y < box.bottom; ++y) {
                for (int32_t x = box.left; x < box.right; ++x) {
                    const uint32_t pixel = grid.Pixel(x, y);
                    ink += pixel != RGB_WHITE && pixel != DECADE_RGB && pixel != MINOR_RGB ? 1 : 0;
                }
            }
            EXPECT_EQ(ink, 0) << "at x " << box.left << ", y " << box.top;
        }
    }
}

// A frame of silence with the pointer over column 200: the cursor line from the grid's top row
// down (under the peak-hold trace on the last row), the readout at the bottom right of the free
// line, the peak's label and the readout whole, and nothing else changed.
TEST(Readout, CursorLineAndReadoutOnAFrame) {
    BackBuffer plain(480, 325, &PinnedFont());
    BackBuffer pointed(480, 325, &PinnedFont());
    const std::vector<int16_t> zeros(CAPTURE_BUFFER_SAMPLES, 0);
    PeakHoldTrace holdA = MakePeakHoldTrace(VIEW);
    PeakHoldTrace holdB = MakePeakHoldTrace(VIEW);
    FrameResult result;
    const Surface& without = RenderFrame(plain, VIEW, zeros, holdA, result);
    const Surface& with = RenderFrame(pointed, VIEW, zeros, holdB, result, nullptr, {200, false});
    for (int32_t y = 0; y < 325; ++y) {
        const uint32_t expected = y < 20 ? without.Pixel(200, y) : y < 324 ? CURSOR_RGB : PINK_RGB;
        EXPECT_EQ(with.Pixel(200, y), expected) << "row " << y;
    }
    // The silent peak's label lies at the bottom left, so the readout stands at the right end of
    // the bottom line's free part: right-aligned 4 px left of the 0 V label's box (x 380).
    const std::string text = FormatReadout(200, 480, 0.0f).data();
    const int32_t width = PinnedFont().TextWidth(text);
    const PixelRect box{376 - width, 309, 376, 309 + LINE_HEIGHT};
    EXPECT_EQ(ReadoutRect(with, VIEW, text, result.peak).left, box.left);
    EXPECT_TRUE(ShowsWhole(with, PinnedFont(), text));
    EXPECT_TRUE(ShowsWhole(with, PinnedFont(), "  0mV @ 0.000 kHz"));
    int32_t changed = 0;
    for (int32_t y = 0; y < 325; ++y) {
        for (int32_t x = 0; x < 480; ++x) {
            const bool inBox = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
            if (x != 200 && !inBox) {
                changed += with.Pixel(x, y) != without.Pixel(x, y) ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(changed, 0);
    // A peak away from the bottom left leaves the readout there, 4 px from the left edge.
    const SpectrumPeak high{320, 1, 0.1f, 1000.0f};
    EXPECT_EQ(ReadoutRect(with, VIEW, text, high).left, 4);
    EXPECT_EQ(ReadoutRect(with, VIEW, text, high).top, 309);
}

// Two blue bars at the top right, 3 px wide, 11 tall, 3 apart, 4 px from the edges; at 192 dpi
// twice that.
TEST(FrozenMark, TwoBarsInTheTopRightCorner) {
    for (const int32_t dpi : {96, 192}) {
        SCOPED_TRACE(std::to_string(dpi) + " dpi");
        const Font font = PinnedFontAt(dpi);
        const PixelSize size = DialogUnitsToPixels(320, 200, dpi);
        const ViewRect view{0, 0, size.widthPx, size.heightPx};
        BackBuffer buffer(size.widthPx, size.heightPx, &font, dpi);
        PeakHoldTrace hold = MakePeakHoldTrace(view);
        FrameResult result;
        const Surface& frame =
            RenderFrame(buffer, view, ToneBlock(1000.0, 4000.0), hold, result, nullptr, {{}, true});
        const int32_t k = dpi / 96;
        const int32_t right = view.right - 4 * k;
        const PixelRect bars[] = {{right - 9 * k, 4 * k, right - 6 * k, 15 * k},
                                  {right - 3 * k, 4 * k, right, 15 * k}};
        int32_t inBars = 0;
        for (const PixelRect& bar : bars) {
            inBars += CountPixels(frame, CURSOR_RGB, bar);
            EXPECT_EQ(CountPixels(frame, CURSOR_RGB, bar), (bar.right - bar.left) * (bar.bottom - bar.top));
        }
        EXPECT_EQ(CountPixels(frame, CURSOR_RGB, {0, 0, view.right, view.bottom}), inBars);
    }
}

// A frozen picture takes each block and draws none: the picture, the shown frame and the peak
// hold stay, and the diagnostic line goes on every 20 blocks, its share falling. Resumed, the
// next block is drawn.
TEST(DrawSpectrumFrame, FrozenTakesTheBlocksAndDrawsNothingWhileTheLineGoesOn) {
    GetBackBuffer(480, 325, BASE_DPI);
    g_framesDrawn = 0;
    g_blocksPassedOver = 0;
    g_buffersReceived = 0;
    RecordingPaintDevice device;
    PeakHoldTrace hold = MakePeakHoldTrace(VIEW);
    const std::vector<int16_t> tone = ToneBlock(1000.0, 4000.0);
    const std::vector<int16_t> other = ToneBlock(2000.0, 8000.0);
    for (int i = 0; i < 10; ++i) {
        DeliverBlock(tone);
        PaintAndCaptureDiagnostics(device, hold);
    }
    const std::vector<uint32_t> shownBefore = device.pixels;
    const std::vector<int32_t> holdBefore = hold.rows;
    const FrameOverlay frozen{{}, true};
    std::string lines;
    for (int i = 0; i < 30; ++i) {
        DeliverBlock(other);
        StartCapturingDebugOutput();
        DrawSpectrumFrame(device, VIEW, hold, frozen);
        ClearLatestBlock();
        lines += StopCapturingDebugOutput();
    }
    EXPECT_EQ(device.copies, 10);
    EXPECT_EQ(g_framesDrawn, 10);
    EXPECT_EQ(g_blocksPassedOver, 30);
    EXPECT_EQ(hold.rows, holdBefore);
    EXPECT_EQ(device.pixels, shownBefore);
    EXPECT_EQ(GetShownFrame().Block()[100], tone[100]);
    // Blocks 20 and 40 taken: 10 frames of 20 and of 40 blocks.
    EXPECT_EQ(lines, "processed buffers : 50% \nprocessed buffers : 25% \n");
    DeliverBlock(other);
    PaintAndCaptureDiagnostics(device, hold);
    EXPECT_EQ(device.copies, 11);
    EXPECT_EQ(GetShownFrame().Block()[100], other[100]);
}

// The shown frame drawn again under another overlay is the frame drawn under that overlay: the
// pointer's arrival and its leaving, the freeze and its end, change only what they lay over it.
TEST(RedrawShownFrame, IsTheFrameDrawnUnderTheNewOverlay) {
    const std::vector<int16_t> tone = ToneBlock(1000.0, 4000.0);
    RecordingPaintDevice device;
    PeakHoldTrace hold = MakePeakHoldTrace(VIEW);
    for (int i = 0; i < 3; ++i) {  // a peak-hold trace of its own
        DeliverBlock(tone);
        PaintAndCaptureDiagnostics(device, hold);
    }
    const PeakHoldTrace drawnHold = GetShownFrame().drawnHold;
    for (const FrameOverlay overlay :
         {FrameOverlay{330, false}, FrameOverlay{{}, true}, FrameOverlay{20, true}, FrameOverlay{}}) {
        RedrawShownFrame(device, VIEW, overlay);
        BackBuffer reference(480, 325, SystemFont(BASE_DPI));
        PeakHoldTrace referenceHold = drawnHold;
        FrameResult result;
        const Surface& expected = RenderFrame(reference, VIEW, tone, referenceHold, result, nullptr, overlay);
        ASSERT_EQ(device.pixels.size(), 480u * 325u);
        EXPECT_EQ(std::memcmp(device.pixels.data(), expected.Pixels(), 480 * 325 * sizeof(uint32_t)), 0);
        const Surface* saved = DrawShownFrame(VIEW, overlay);
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(std::memcmp(saved->Pixels(), expected.Pixels(), 480 * 325 * sizeof(uint32_t)), 0);
    }
}

// Once the first frame has been drawn, neither a frame under an overlay, nor a frozen paint, nor
// a redraw allocates.
TEST(DrawSpectrumFrame, FramesAndRedrawsUnderAnOverlayAllocateNothing) {
    RecordingPaintDevice device;
    device.GiveWindowSurface(480, 325, RGB_WHITE);
    PeakHoldTrace hold = MakePeakHoldTrace(VIEW);
    const std::vector<int16_t> tone = ToneBlock(1000.0, 4000.0);
    DeliverBlock(tone);
    DrawSpectrumFrame(device, VIEW, hold, {330, false});
    ClearLatestBlock();
    // The recording device's own copy allocates: it keeps what it was shown.
    device.pixels.reserve(480 * 325);
    for (const FrameOverlay overlay :
         {FrameOverlay{330, false}, FrameOverlay{100, true}, FrameOverlay{{}, true}, FrameOverlay{}}) {
        DeliverBlock(tone);
        const AllocationCount allocations;
        DrawSpectrumFrame(device, VIEW, hold, overlay);
        ClearLatestBlock();
        RedrawShownFrame(device, VIEW, overlay);
        EXPECT_EQ(allocations.Count(), 0)
            << "pointer " << overlay.pointerColumn.value_or(-1) << ", frozen " << overlay.frozen;
    }
}

}  // namespace
