// The face the drawing tests pin so that their pixels are reproducible: DejaVu Sans at the
// program's text size, loaded by path (fonts-dejavu-core).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/font.h"

constexpr const char* DEJAVU_SANS_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The pinned font, loaded once per test program; a missing face fails loudly, not with odd pixels.
inline const Font& PinnedFont() {
    static const std::optional<Font> font =
        Font::Load(FontFile{DEJAVU_SANS_PATH, 0, "DejaVu Sans"}, DialogFontPixelSize(BASE_DPI));
    if (!font) {
        std::fprintf(stderr, "cannot load %s: install fonts-dejavu-core\n", DEJAVU_SANS_PATH);
        std::abort();
    }
    return *font;
}
