// The face the drawing tests pin so that their pixels are reproducible: DejaVu Sans at the
// program's text size, loaded by path (fonts-dejavu-core).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/font.h"

constexpr const char* DEJAVU_SANS_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The pinned face at the dialog font's size for `dpi`, as the program draws at that dpi; a missing
// face fails loudly, not with odd pixels. GDI selects the face by its family, FreeType by the file.
inline Font PinnedFontAt(int32_t dpi) {
    std::optional<Font> font =
        Font::Load(FontFile{DEJAVU_SANS_PATH, 0, "DejaVu Sans"}, DialogFontPixelSize(dpi));
    if (!font) {
        std::fprintf(stderr, "cannot load %s: install fonts-dejavu-core\n", DEJAVU_SANS_PATH);
        std::abort();
    }
    return std::move(*font);
}

// The pinned face at 96 dpi, loaded once per test program.
inline const Font& PinnedFont() {
    static const Font font = PinnedFontAt(BASE_DPI);
    return font;
}
