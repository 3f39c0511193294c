// The application icon: a small spectrum view on a white tile. A black trace with a tall peak,
// the pink peak-hold trace above it, a red marker on the peak and two grey grid lines, drawn in
// unit coordinates so that every size is the same picture, anti-aliased by supersampling.
#include <algorithm>
#include <cmath>

#include "res/resource.h"

namespace {

struct Rgba {
    double r = 0.0, g = 0.0, b = 0.0, a = 0.0;  // straight colour in 0..1, coverage in 0..1
};

constexpr Rgba WHITE{1.0, 1.0, 1.0, 1.0};
constexpr Rgba FRAME{0.39, 0.39, 0.39, 1.0};
constexpr Rgba GRID{0.78, 0.78, 0.78, 1.0};
constexpr Rgba PEAK_HOLD{1.0, 0.67, 0.67, 1.0};
constexpr Rgba TRACE{0.0, 0.0, 0.0, 1.0};
constexpr Rgba MARKER{1.0, 0.0, 0.0, 1.0};

constexpr double TILE_MARGIN = 0.03;
constexpr double TILE_CORNER = 0.16;
constexpr double PLOT_LEFT = 0.12;
constexpr double PLOT_RIGHT = 0.88;
constexpr double PEAK_U = 0.6;
constexpr int SUBSAMPLES = 4;  // per axis, per pixel

double Bump(double u, double centre, double width) {
    const double t = (u - centre) / width;
    return std::exp(-t * t);
}

// Rows of the two traces, from the top of the tile, at horizontal position u.
double TraceV(double u) {
    return 0.84 - 0.5 * Bump(u, PEAK_U, 0.06) - 0.12 * Bump(u, 0.3, 0.08);
}
double PeakHoldV(double u) {
    return 0.78 - 0.54 * Bump(u, PEAK_U, 0.09) - 0.18 * Bump(u, 0.3, 0.1);
}

// Whether (u, v) lies within `halfWidth` of the curve v = curve(u), measured across the curve.
template <typename Curve>
bool OnCurve(double u, double v, Curve curve, double halfWidth) {
    if (u < PLOT_LEFT || u > PLOT_RIGHT) {
        return false;
    }
    const double step = 1e-4;
    const double slope = (curve(u + step) - curve(u - step)) / (2.0 * step);
    return std::abs(v - curve(u)) / std::sqrt(1.0 + slope * slope) <= halfWidth;
}

bool InsideRoundedTile(double u, double v) {
    const double lo = TILE_MARGIN + TILE_CORNER;
    const double hi = 1.0 - TILE_MARGIN - TILE_CORNER;
    const double du = std::max({lo - u, u - hi, 0.0});
    const double dv = std::max({lo - v, v - hi, 0.0});
    return std::abs(u - 0.5) <= 0.5 - TILE_MARGIN && std::abs(v - 0.5) <= 0.5 - TILE_MARGIN &&
           du * du + dv * dv <= TILE_CORNER * TILE_CORNER;
}

// The colour of the picture at one point; `pixelUnit` is one pixel in unit coordinates.
Rgba Shade(double u, double v, double pixelUnit) {
    if (!InsideRoundedTile(u, v)) {
        return {};
    }
    // Lines keep at least one pixel's width at 16 px and grow with the icon.
    const double line = std::max(pixelUnit, 1.0 / 24.0);
    const double inset = TILE_MARGIN + line;
    const bool frame = !InsideRoundedTile(u + (u < 0.5 ? -line : line), v) ||
                       !InsideRoundedTile(u, v + (v < 0.5 ? -line : line)) || u < inset || u > 1.0 - inset ||
                       v < inset || v > 1.0 - inset;
    if (frame) {
        return FRAME;
    }
    const double markerHalf = std::max(1.5 * pixelUnit, 0.06);
    if (std::abs(u - PEAK_U) <= markerHalf && std::abs(v - TraceV(PEAK_U)) <= markerHalf) {
        return MARKER;
    }
    if (OnCurve(u, v, TraceV, line / 2.0)) {
        return TRACE;
    }
    if (OnCurve(u, v, PeakHoldV, line)) {
        return PEAK_HOLD;
    }
    if (std::abs(u - 0.3) <= line / 2.0 || std::abs(v - 0.5) <= line / 2.0) {
        return GRID;
    }
    return WHITE;
}

uint32_t Channel(double value) {
    return static_cast<uint32_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

}  // namespace

std::vector<uint32_t> DrawAppIcon(int32_t sizePx) {
    std::vector<uint32_t> pixels(static_cast<size_t>(sizePx) * static_cast<size_t>(sizePx));
    const double pixelUnit = 1.0 / sizePx;
    for (int32_t y = 0; y < sizePx; ++y) {
        for (int32_t x = 0; x < sizePx; ++x) {
            // Average premultiplied colour over a grid of points inside the pixel.
            Rgba sum;
            for (int sy = 0; sy < SUBSAMPLES; ++sy) {
                for (int sx = 0; sx < SUBSAMPLES; ++sx) {
                    const double u = (x + (sx + 0.5) / SUBSAMPLES) * pixelUnit;
                    const double v = (y + (sy + 0.5) / SUBSAMPLES) * pixelUnit;
                    const Rgba c = Shade(u, v, pixelUnit);
                    sum.r += c.r * c.a;
                    sum.g += c.g * c.a;
                    sum.b += c.b * c.a;
                    sum.a += c.a;
                }
            }
            const double alpha = sum.a / (SUBSAMPLES * SUBSAMPLES);
            const double unpremultiply = sum.a > 0.0 ? 1.0 / sum.a : 0.0;
            pixels[static_cast<size_t>(y) * static_cast<size_t>(sizePx) + static_cast<size_t>(x)] =
                Channel(alpha) << 24 | Channel(sum.r * unpremultiply) << 16 |
                Channel(sum.g * unpremultiply) << 8 | Channel(sum.b * unpremultiply);
        }
    }
    return pixels;
}
