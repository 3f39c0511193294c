#include "platform/surface.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "platform/font.h"

namespace {

// Division rounding toward minus infinity.
template <typename T>
T FloorDiv(T numerator, T denominator) {
    const T quotient = numerator / denominator;
    return (numerator % denominator != 0 && ((numerator < 0) != (denominator < 0))) ? quotient - 1 : quotient;
}

// floor((2 t delta + length) / (2 length)) and what is left over, in [0, 2 length): where a line
// `length` steps long that moves `delta` (|delta| <= length) across them stands, rounded to
// nearest with halves upward, after step t (0 <= t < length). Exact in 64 bits for any 32-bit
// coordinates: t |delta| < 2^64, and its quotient by `length` is taken first, so what remains to
// round is below 2 length.
struct LinePosition {
    int64_t offset;
    int64_t remainder;
};

LinePosition PositionAtStep(int64_t t, int64_t delta, int64_t length) {
    if (t == 0) {
        return {0, length};
    }
    const uint64_t product = static_cast<uint64_t>(t) * static_cast<uint64_t>(std::llabs(delta));
    const auto whole = static_cast<int64_t>(product / static_cast<uint64_t>(length));
    const auto part = static_cast<int64_t>(product % static_cast<uint64_t>(length));
    if (delta >= 0) {
        // (2 product + length) = 2 length whole + (2 part + length), the last in [length, 3 length).
        return 2 * part >= length ? LinePosition{whole + 1, 2 * part - length}
                                  : LinePosition{whole, 2 * part + length};
    }
    // (length - 2 product) = -2 length whole + (length - 2 part), the last in (-length, length].
    return 2 * part > length ? LinePosition{-whole - 1, 3 * length - 2 * part}
                             : LinePosition{-whole, length - 2 * part};
}

// A rectangle with 64-bit edges, so that sums of 32-bit coordinates cannot overflow.
struct Span2D {
    int64_t left;
    int64_t top;
    int64_t right;
    int64_t bottom;

    Span2D Intersect(const Span2D& other) const {
        return {std::max(left, other.left), std::max(top, other.top), std::min(right, other.right),
                std::min(bottom, other.bottom)};
    }
    bool IsEmpty() const { return left >= right || top >= bottom; }
};

Span2D ToSpan(const PixelRect& rect) {
    return {rect.left, rect.top, rect.right, rect.bottom};
}

// `rgb` darkened by 8-bit coverage of black.
uint32_t BlendBlack(uint32_t rgb, uint8_t coverage) {
    const uint32_t keep = 255u - coverage;
    uint32_t result = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const uint32_t channel = (rgb >> shift) & 0xFFu;
        result |= ((channel * keep + 127u) / 255u) << shift;
    }
    return result;
}

// The box of `text` in `rect` as `font` draws it, before any clipping: as wide as the text's
// advance and as tall as the font's line, at the top of `rect` and at its left, centre or right.
Span2D TextSpan(const Font& font, std::string_view text, const PixelRect& rect, TextAlign align) {
    const int64_t textWidth = font.TextWidth(text);
    int64_t boxLeft = rect.left;
    if (align == TextAlign::CENTRE) {
        boxLeft = rect.left + FloorDiv<int64_t>(static_cast<int64_t>(rect.right) - rect.left - textWidth, 2);
    } else if (align == TextAlign::RIGHT) {
        boxLeft = rect.right - textWidth;
    }
    return {boxLeft, rect.top, boxLeft + textWidth, static_cast<int64_t>(rect.top) + font.LineHeight()};
}

}  // namespace

Surface::Surface(int32_t widthPx, int32_t heightPx, const Font* font, int32_t dpi)
    : m_widthPx(std::max(widthPx, 0)),
      m_heightPx(std::max(heightPx, 0)),
      m_ownPixels(static_cast<size_t>(m_widthPx) * static_cast<size_t>(m_heightPx), RGB_WHITE),
      m_pixels(m_ownPixels),
      m_font(font),
      m_dpi(dpi),
      m_drawn(static_cast<size_t>(m_heightPx), RowSpan{m_widthPx, 0}) {}

Surface::Surface(int32_t widthPx, int32_t heightPx, const Font* font, uint32_t* pixels, int32_t dpi)
    : m_widthPx(std::max(widthPx, 0)),
      m_heightPx(std::max(heightPx, 0)),
      m_pixels(pixels, static_cast<size_t>(m_widthPx) * static_cast<size_t>(m_heightPx)),
      m_font(font),
      m_dpi(dpi),
      m_drawn(static_cast<size_t>(m_heightPx), RowSpan{m_widthPx, 0}) {}

uint64_t Surface::ContentsId() const {
    static std::atomic<uint64_t> nextId{1};
    if (m_contentsId == 0) {
        m_contentsId = nextId.fetch_add(1, std::memory_order_relaxed);
    }
    return m_contentsId;
}

void Surface::MarkDrawn(int32_t y, int32_t left, int32_t right) {
    RowSpan& span = m_drawn[static_cast<size_t>(y)];
    span.left = std::min(span.left, left);
    span.right = std::max(span.right, right);
    m_contentsId = 0;
}

void Surface::CopyPixelsFrom(const Surface& source) {
    // A frame draws a few thousand pixels on a copy of the grid; putting back only those spares
    // the next frame most of a copy of the whole image, which by then has left the caches.
    const uint64_t sourceId = source.ContentsId();
    const bool sameSize = source.m_widthPx == m_widthPx && source.m_heightPx == m_heightPx;
    const bool onlyWhatWasDrawn = sameSize && m_copyOf == sourceId;
    const int32_t width = std::min(m_widthPx, source.m_widthPx);
    const int32_t height = std::min(m_heightPx, source.m_heightPx);
    for (int32_t y = 0; y < height; ++y) {
        const RowSpan span = onlyWhatWasDrawn ? m_drawn[static_cast<size_t>(y)] : RowSpan{0, width};
        if (span.left < span.right) {
            const auto offset = [y, &span](int32_t rowWidth) {
                return static_cast<size_t>(y) * static_cast<size_t>(rowWidth) +
                       static_cast<size_t>(span.left);
            };
            std::copy_n(source.m_pixels.begin() + offset(source.m_widthPx), span.right - span.left,
                        m_pixels.begin() + offset(m_widthPx));
        }
    }
    std::fill(m_drawn.begin(), m_drawn.end(), RowSpan{m_widthPx, 0});
    m_copyOf = sameSize ? sourceId : 0;
    m_contentsId = 0;
}

Pen Surface::SelectPen(const Pen& pen) {
    const Pen previous = m_pen;
    m_pen = pen;
    return previous;
}

void Surface::MoveTo(int32_t x, int32_t y) {
    m_x = x;
    m_y = y;
}

void Surface::Plot(int32_t x, int32_t y, uint32_t rgb) {
    if (x >= 0 && x < m_widthPx && y >= 0 && y < m_heightPx) {
        m_pixels[static_cast<size_t>(y) * static_cast<size_t>(m_widthPx) + static_cast<size_t>(x)] = rgb;
        MarkDrawn(y, x, x + 1);
    }
}

void Surface::LineTo(int32_t x, int32_t y) {
    const int64_t dx = static_cast<int64_t>(x) - m_x;
    const int64_t dy = static_cast<int64_t>(y) - m_y;
    // Walk the major axis (the one the line runs further along) one pixel at a time; the minor
    // coordinate at step t is the line's exact position rounded to nearest, halves upward.
    const bool acrossMajor = std::llabs(dx) >= std::llabs(dy);
    const int64_t majorStart = acrossMajor ? m_x : m_y;
    const int64_t minorStart = acrossMajor ? m_y : m_x;
    const int64_t majorDelta = acrossMajor ? dx : dy;
    const int64_t minorDelta = acrossMajor ? dy : dx;
    const int64_t majorSize = acrossMajor ? m_widthPx : m_heightPx;
    const int64_t length = std::llabs(majorDelta);
    m_x = x;
    m_y = y;
    if (length == 0) {
        return;
    }

    // Only the steps whose major coordinate lies on the surface are walked, so a line reaching
    // far outside costs no more than its visible part. Step `length` is the end point: left out.
    const int64_t majorStep = majorDelta > 0 ? 1 : -1;
    const int64_t firstStep = majorStep > 0 ? std::max<int64_t>(0, -majorStart)
                                            : std::max<int64_t>(0, majorStart - (majorSize - 1));
    const int64_t lastStep =
        majorStep > 0 ? std::min(length - 1, majorSize - 1 - majorStart) : std::min(length - 1, majorStart);
    if (firstStep > lastStep) {
        return;
    }

    // minor(t) = minorStart + floor((2 t minorDelta + length) / (2 length)), kept as a quotient
    // and a remainder in [0, 2 length) so each step needs one addition.
    const int64_t twiceLength = 2 * length;
    const LinePosition start = PositionAtStep(firstStep, minorDelta, length);
    int64_t minor = minorStart + start.offset;
    int64_t remainder = start.remainder;

    const uint32_t rgb = m_pen.Rgb();
    const bool twoPixels = m_pen.Width() == PenWidth::TWO_PX;
    int64_t major = majorStart + firstStep * majorStep;
    for (int64_t step = firstStep; step <= lastStep; ++step) {
        // The major coordinate is on the surface here; the minor one may still lie far off.
        if (minor >= -1 && minor <= (acrossMajor ? m_heightPx : m_widthPx)) {
            const auto a = static_cast<int32_t>(major);
            const auto b = static_cast<int32_t>(minor);
            if (acrossMajor) {
                Plot(a, b, rgb);
                if (twoPixels) {
                    Plot(a, b - 1, rgb);
                }
            } else {
                Plot(b, a, rgb);
                if (twoPixels) {
                    Plot(b - 1, a, rgb);
                }
            }
        }
        major += majorStep;
        remainder += 2 * minorDelta;
        if (remainder >= twiceLength) {
            remainder -= twiceLength;
            ++minor;
        } else if (remainder < 0) {
            remainder += twiceLength;
            --minor;
        }
    }
}

void Surface::FillRect(const PixelRect& rect, const Brush& brush) {
    const Span2D area = ToSpan(rect).Intersect({0, 0, m_widthPx, m_heightPx});
    if (area.IsEmpty()) {
        return;
    }
    for (int64_t y = area.top; y < area.bottom; ++y) {
        auto row = m_pixels.begin() + y * m_widthPx;
        std::fill(row + area.left, row + area.right, brush.Rgb());
        MarkDrawn(static_cast<int32_t>(y), static_cast<int32_t>(area.left), static_cast<int32_t>(area.right));
    }
}

PixelRect Surface::TextBox(std::string_view text, const PixelRect& rect, TextAlign align) const {
    if (m_font == nullptr) {
        return {};
    }
    const Span2D clip =
        TextSpan(*m_font, text, rect, align).Intersect(ToSpan(rect)).Intersect({0, 0, m_widthPx, m_heightPx});
    if (clip.IsEmpty()) {
        return {};
    }
    return {static_cast<int32_t>(clip.left), static_cast<int32_t>(clip.top), static_cast<int32_t>(clip.right),
            static_cast<int32_t>(clip.bottom)};
}

void Surface::DrawText(std::string_view text, const PixelRect& rect, TextAlign align) {
    if (m_font == nullptr) {
        return;
    }
    const Span2D box = TextSpan(*m_font, text, rect, align);
    const Span2D clip = box.Intersect(ToSpan(rect)).Intersect({0, 0, m_widthPx, m_heightPx});
    if (clip.IsEmpty()) {
        return;
    }
    // The box marks the pixels drawn; the glyphs below stay inside it.
    FillRect({static_cast<int32_t>(clip.left), static_cast<int32_t>(clip.top),
              static_cast<int32_t>(clip.right), static_cast<int32_t>(clip.bottom)},
             Brush(0xFFFFFFu));

    const int64_t baseline = box.top + m_font->Ascender();
    int64_t penX = box.left;
    for (const char c : text) {
        const Glyph& glyph = m_font->GlyphOf(c);
        const int64_t glyphLeft = penX + glyph.left;
        const int64_t glyphTop = baseline - glyph.top;
        const Span2D inside =
            Span2D{glyphLeft, glyphTop, glyphLeft + glyph.width, glyphTop + glyph.height}.Intersect(clip);
        for (int64_t y = inside.top; y < inside.bottom; ++y) {
            const uint8_t* coverage = glyph.coverage.data() + (y - glyphTop) * glyph.width;
            uint32_t* row = m_pixels.data() + y * m_widthPx;
            for (int64_t x = inside.left; x < inside.right; ++x) {
                const uint8_t amount = coverage[x - glyphLeft];
                if (amount != 0) {
                    row[x] = BlendBlack(row[x], amount);
                }
            }
        }
        penX += glyph.advance;
    }
}
