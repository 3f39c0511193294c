#include <cstdio>

#include "display/display.h"

namespace {

// The measures of the grid at 96 dpi, pixels; each grows with the surface's dpi (ScalePx), as the
// labels' text does, so that the labels stay whole at every dpi.
// Vertical lines start at GRID_TOP_ROW, below the label band at the top, which is 32 rows tall;
// rows 0 to 19 never carry a line.
constexpr int32_t LABEL_BAND_HEIGHT_PX = 32;
constexpr int32_t KILOHERTZ_LABEL_WIDTH_PX = 120;
constexpr int32_t DECADE_LABEL_WIDTH_PX = 150;
// A voltage label's rectangle, from the right edge of the view and from its line.
constexpr int32_t VOLTS_LABEL_LEFT_PX = 100;
constexpr int32_t VOLTS_LABEL_RIGHT_PX = 4;
constexpr int32_t VOLTS_LABEL_TOP_PX = 16;
constexpr int32_t VOLTS_LABEL_BOTTOM_PX = 1;

void DrawVerticalLine(Surface& surface, int32_t x, int32_t height) {
    surface.MoveTo(x, ScalePx(GRID_TOP_ROW, surface.Dpi()));
    surface.LineTo(x, height);
}

}  // namespace

void DrawGrid(Surface& surface, const ViewRect& rect, const GridPens& pens) {
    const int32_t width = rect.Width();
    const int32_t height = rect.Height();
    const Pen previous = surface.SelectPen(pens.minor);
    const int32_t dpi = surface.Dpi();
    const int32_t labelBandHeight = ScalePx(LABEL_BAND_HEIGHT_PX, dpi);
    char label[32];

    // Every 500 Hz; the even kilohertz are labelled unless the label would start at or left of
    // the previous label's right end.
    int32_t lastLabelRight = -100;
    for (int32_t frequencyHz = 0; static_cast<float>(frequencyHz) < FMAX_HZ; frequencyHz += 500) {
        if (frequencyHz < 10) {
            continue;
        }
        const int32_t x = FrequencyToX(static_cast<float>(frequencyHz), width);
        if (frequencyHz % 1000 != 0) {
            surface.SelectPen(pens.minor);
        } else {
            surface.SelectPen(pens.kilohertz);
            if (frequencyHz % 2000 == 0 && x > lastLabelRight) {
                std::snprintf(label, sizeof label, "%2.1f kHz", frequencyHz * 0.001);
                const int32_t right = x + ScalePx(KILOHERTZ_LABEL_WIDTH_PX, dpi);
                surface.DrawText(label, {x, 0, right, labelBandHeight}, TextAlign::LEFT);
                lastLabelRight = right;
            }
        }
        DrawVerticalLine(surface, x, height);
    }

    // Decades and their multiples; each decade line is labelled, with no overlap test. This pass
    // draws over the whole kilohertz lines above, so none stays in the kilohertz pen.
    for (int32_t decade = 1; decade < 10000; decade *= 10) {
        for (int32_t multiple = 1; multiple <= 9; ++multiple) {
            const int32_t frequencyHz = multiple * decade;
            if (frequencyHz < 10) {
                continue;
            }
            const int32_t x = FrequencyToX(static_cast<float>(frequencyHz), width);
            if (multiple == 1) {
                surface.SelectPen(pens.decade);
                if (decade < 1000) {
                    std::snprintf(label, sizeof label, "%d Hz", decade);
                } else {
                    std::snprintf(label, sizeof label, "%2.1f kHz", decade * 0.001);
                }
                surface.DrawText(label, {x, 0, x + ScalePx(DECADE_LABEL_WIDTH_PX, dpi), labelBandHeight},
                                 TextAlign::LEFT);
            } else {
                surface.SelectPen(pens.minor);
            }
            DrawVerticalLine(surface, x, height);
        }
    }

    // 0 V to 0.5 V every 0.05 V, each tenth labelled at the right. The float sums land just above
    // each tenth, so the truncated hundredths of the labelled lines are exact multiples of 10.
    surface.SelectPen(pens.minor);
    for (float volts = 0.0f; volts <= 0.51f; volts = static_cast<float>(static_cast<double>(volts) + 0.05f)) {
        const int32_t y = VoltsToY(volts, rect);
        surface.MoveTo(0, y);
        surface.LineTo(width, y);
        if (static_cast<int32_t>(static_cast<double>(volts) * 100.0) % 10 == 0) {
            std::snprintf(label, sizeof label, "%3.3fV", static_cast<double>(volts));
            surface.DrawText(
                label,
                {rect.right - ScalePx(VOLTS_LABEL_LEFT_PX, dpi), y - ScalePx(VOLTS_LABEL_TOP_PX, dpi),
                 rect.right - ScalePx(VOLTS_LABEL_RIGHT_PX, dpi), y - ScalePx(VOLTS_LABEL_BOTTOM_PX, dpi)},
                TextAlign::RIGHT);
        }
    }
    surface.SelectPen(previous);
}
