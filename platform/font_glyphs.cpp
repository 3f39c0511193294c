// The parts of a font that are the same whichever rasteriser made its glyphs.

#include "platform/font.h"

const Glyph& Font::GlyphOf(char c) const {
    const int32_t code = static_cast<unsigned char>(c);
    if (code < FIRST_CHAR || code > LAST_CHAR) {
        return m_missingGlyph;
    }
    return m_glyphs[static_cast<size_t>(code - FIRST_CHAR)];
}

int32_t Font::TextWidth(std::string_view text) const {
    int32_t width = 0;
    for (const char c : text) {
        width += GlyphOf(c).advance;
    }
    return width;
}
