// The application icon: a small spectrum view on a white tile. A black trace with a tall peak,
// the pink peak-hold trace above it, a red marker on the peak and two grey grid lines, drawn in
// unit coordinates so that every size is the same picture: rasterised here, anti-aliased by
// supersampling, or written out as SVG paths of the same shapes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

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
constexpr double GRID_U = 0.3;
constexpr double GRID_V = 0.5;
// Line width and the marker's half side; the small sizes keep a pixel's width and more.
constexpr double LINE = 1.0 / 24.0;
constexpr double MARKER_HALF = 0.06;
constexpr int SUBSAMPLES = 4;  // per axis, per pixel
// The scalable picture's own size; desktops take 256 px as its natural size.
constexpr double SVG_SIZE = 256.0;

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

// A trace sampled once across the icon, so that the raster, which asks for it many times a pixel,
// interpolates instead of evaluating exponentials (the error is below 1/1000 of a 256 px pixel).
class SampledCurve {
public:
    explicit SampledCurve(double (*curve)(double)) {
        for (size_t i = 0; i <= SAMPLES; ++i) {
            m_v[i] = curve(static_cast<double>(i) / SAMPLES);
        }
    }
    double operator()(double u) const {
        const double at = std::clamp(u, 0.0, 1.0) * SAMPLES;
        const size_t i = std::min(static_cast<size_t>(at), SAMPLES - 1);
        return m_v[i] + (m_v[i + 1] - m_v[i]) * (at - static_cast<double>(i));
    }

private:
    static constexpr size_t SAMPLES = 4096;
    std::array<double, SAMPLES + 1> m_v{};
};

// Whether (u, v) lies within `halfWidth` of the curve v = curve(u). Across the curve's slope is
// near enough for a quick no; a point that may be on the stroke is measured against points of the
// curve around it, as a line across the curve undercuts the stroke where the curve bends hard
// (the peak's top).
bool OnCurve(double u, double v, const SampledCurve& curve, double halfWidth) {
    if (u < PLOT_LEFT || u > PLOT_RIGHT) {
        return false;
    }
    const double step = 1e-4;
    const double slope = (curve(u + step) - curve(u - step)) / (2.0 * step);
    if (std::abs(v - curve(u)) / std::sqrt(1.0 + slope * slope) > 1.5 * halfWidth) {
        return false;
    }
    // The distance to the polyline through the curve's points within halfWidth on either side:
    // the nearest point of the curve lies there.
    constexpr int SEGMENTS_PER_SIDE = 4;
    double lastU = 0.0, lastV = 0.0;
    for (int i = -SEGMENTS_PER_SIDE; i <= SEGMENTS_PER_SIDE; ++i) {
        const double curveU = std::clamp(u + halfWidth * i / SEGMENTS_PER_SIDE, PLOT_LEFT, PLOT_RIGHT);
        const double curveV = curve(curveU);
        if (i > -SEGMENTS_PER_SIDE) {
            const double segmentU = curveU - lastU, segmentV = curveV - lastV;
            const double lengthSquared = segmentU * segmentU + segmentV * segmentV;
            const double t =
                lengthSquared > 0.0
                    ? std::clamp(((u - lastU) * segmentU + (v - lastV) * segmentV) / lengthSquared, 0.0, 1.0)
                    : 0.0;
            const double du = u - (lastU + t * segmentU), dv = v - (lastV + t * segmentV);
            if (du * du + dv * dv <= halfWidth * halfWidth) {
                return true;
            }
        }
        lastU = curveU;
        lastV = curveV;
    }
    return false;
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
    const double line = std::max(pixelUnit, LINE);
    const double inset = TILE_MARGIN + line;
    const bool frame = !InsideRoundedTile(u + (u < 0.5 ? -line : line), v) ||
                       !InsideRoundedTile(u, v + (v < 0.5 ? -line : line)) || u < inset || u > 1.0 - inset ||
                       v < inset || v > 1.0 - inset;
    if (frame) {
        return FRAME;
    }
    const double markerHalf = std::max(1.5 * pixelUnit, MARKER_HALF);
    if (std::abs(u - PEAK_U) <= markerHalf && std::abs(v - TraceV(PEAK_U)) <= markerHalf) {
        return MARKER;
    }
    static const SampledCurve trace(TraceV);
    static const SampledCurve peakHold(PeakHoldV);
    if (OnCurve(u, v, trace, line / 2.0)) {
        return TRACE;
    }
    if (OnCurve(u, v, peakHold, line)) {
        return PEAK_HOLD;
    }
    if (std::abs(u - GRID_U) <= line / 2.0 || std::abs(v - GRID_V) <= line / 2.0) {
        return GRID;
    }
    return WHITE;
}

uint32_t Channel(double value) {
    return static_cast<uint32_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

// SVG text: a number in the scalable picture's coordinates, for unit coordinate `unit`.
std::string SvgNumber(double unit) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", unit * SVG_SIZE);
    return text;
}

std::string SvgColour(const Rgba& colour) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", Channel(colour.r), Channel(colour.g),
                  Channel(colour.b));
    return text;
}

// A stroke along v = curve(u) across the plot, `width` wide, as a polyline of one point per
// 1/256 of the icon.
template <typename Curve>
std::string SvgCurve(Curve curve, double width, const Rgba& colour) {
    std::string points;
    for (double u = PLOT_LEFT; u < PLOT_RIGHT + 1e-9; u += 1.0 / 256.0) {
        points += (points.empty() ? "M" : " L") + SvgNumber(u) + " " + SvgNumber(curve(u));
    }
    return "<path d=\"" + points + "\" fill=\"none\" stroke=\"" + SvgColour(colour) + "\" stroke-width=\"" +
           SvgNumber(width) + "\" stroke-linejoin=\"round\"/>\n";
}

// A rectangle with rounded corners inside the unit square, `inset` from each edge of the tile.
std::string SvgTile(double inset, const std::string& paint) {
    const double side = 1.0 - 2.0 * (TILE_MARGIN + inset);
    return "<rect x=\"" + SvgNumber(TILE_MARGIN + inset) + "\" y=\"" + SvgNumber(TILE_MARGIN + inset) +
           "\" width=\"" + SvgNumber(side) + "\" height=\"" + SvgNumber(side) + "\" rx=\"" +
           SvgNumber(TILE_CORNER - inset) + "\" " + paint + "/>\n";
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

std::string DrawAppIconSvg() {
    const std::string size = SvgNumber(1.0);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size +
                      "\" viewBox=\"0 0 " + size + " " + size + "\">\n";
    svg += "<defs><clipPath id=\"tile\">" + SvgTile(0.0, "") + "</clipPath></defs>\n";
    // Painted from the back: what the raster gives way to is drawn first.
    svg += SvgTile(0.0, "fill=\"" + SvgColour(WHITE) + "\"");
    svg += "<g clip-path=\"url(#tile)\">\n";
    svg += "<path d=\"M" + SvgNumber(GRID_U) + " 0 V" + size + " M0 " + SvgNumber(GRID_V) + " H" + size +
           "\" stroke=\"" + SvgColour(GRID) + "\" stroke-width=\"" + SvgNumber(LINE) + "\"/>\n";
    svg += SvgCurve(PeakHoldV, 2.0 * LINE, PEAK_HOLD);
    svg += SvgCurve(TraceV, LINE, TRACE);
    svg += "<rect x=\"" + SvgNumber(PEAK_U - MARKER_HALF) + "\" y=\"" +
           SvgNumber(TraceV(PEAK_U) - MARKER_HALF) + "\" width=\"" + SvgNumber(2.0 * MARKER_HALF) +
           "\" height=\"" + SvgNumber(2.0 * MARKER_HALF) + "\" fill=\"" + SvgColour(MARKER) + "\"/>\n";
    svg += "</g>\n";
    svg += SvgTile(LINE / 2.0, "fill=\"none\" stroke=\"" + SvgColour(FRAME) + "\" stroke-width=\"" +
                                   SvgNumber(LINE) + "\"");
    svg += "</svg>\n";
    return svg;
}
