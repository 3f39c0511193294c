/*
 * Finds the system's sans-serif font and turns its characters into coverage bitmaps, all at load
 * time. SystemFont runs the chain once: FindSansSerifFont gets a file and face index from
 * fontconfig, then Font::Load renders the range FIRST_CHAR to LAST_CHAR through FreeType. The
 * finished Font holds copies of the pixels, so the FreeType and fontconfig handles live only as
 * long as the function that made them.
 */
#include "platform/font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <memory>

#include "platform/debug_output.h"

namespace {

struct LibraryDeleter {
    void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using LibraryHandle = std::unique_ptr<FT_LibraryRec_, LibraryDeleter>;
using FaceHandle = std::unique_ptr<FT_FaceRec_, FaceDeleter>;
struct ConfigDeleter {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
using PatternHandle = std::unique_ptr<FcPattern, PatternDeleter>;
using ConfigHandle = std::unique_ptr<FcConfig, ConfigDeleter>;

// Renders glyph `index` of `face` as 8-bit coverage; nothing if FreeType cannot.
std::optional<Glyph> RenderGlyph(FT_Face face, FT_UInt index) {
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0 ||
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
        return std::nullopt;
    }
    // The slot belongs to the face and is overwritten by the next FT_Load_Glyph, so everything
    // needed is copied out before returning.
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    Glyph glyph;
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.width = static_cast<int32_t>(bitmap.width);
    glyph.height = static_cast<int32_t>(bitmap.rows);
    // Hinted advances are whole pixels already; rounding keeps an unhinted face on the grid too.
    glyph.advance = static_cast<int32_t>((slot->advance.x + 32) >> 6);
    // A blank such as the space has no pixels: the coverage stays empty and only the advance
    // matters.
    glyph.coverage.resize(static_cast<size_t>(glyph.width) * static_cast<size_t>(glyph.height));
    for (int32_t y = 0; y < glyph.height; ++y) {
        // Source rows lie `pitch` bytes apart, which may exceed the width, while the copy is
        // packed. With width 5 and pitch 8, row 2 is read from byte 16 and stored at 10.
        const unsigned char* source = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
        std::copy_n(source, glyph.width, glyph.coverage.begin() + static_cast<ptrdiff_t>(y) * glyph.width);
    }
    return glyph;
}

}  // namespace

std::optional<Font> Font::Load(const FontFile& file, int32_t pixelSize) {
    FT_Library rawLibrary = nullptr;
    if (FT_Init_FreeType(&rawLibrary) != 0) {
        return std::nullopt;
    }
    // Declared before `face` so that it is destroyed after it: FT_Done_FreeType also frees the
    // library's remaining faces, and releasing the face afterwards would touch freed memory.
    const LibraryHandle library(rawLibrary);
    FT_Face rawFace = nullptr;
    if (FT_New_Face(library.get(), file.path.c_str(), file.faceIndex, &rawFace) != 0) {
        return std::nullopt;
    }
    const FaceHandle face(rawFace);
    // A width of 0 means the same as the height.
    if (FT_Set_Pixel_Sizes(face.get(), 0, static_cast<FT_UInt>(pixelSize)) != 0) {
        return std::nullopt;
    }

    Font font;
    // The size metrics are whole pixels for a scalable face (FreeType rounds them outward).
    font.m_ascenderPx = static_cast<int32_t>(face->size->metrics.ascender >> 6);
    // Metrics are in 64ths of a pixel, and the descender is negative below the baseline, so
    // subtracting adds it: 960 and -256 give 15 - (-4) = 19.
    font.m_lineHeightPx = font.m_ascenderPx - static_cast<int32_t>(face->size->metrics.descender >> 6);
    // Glyph 0 is the font's picture for a missing character. It stands in for any glyph that fails
    // below, so without it the whole load fails.
    std::optional<Glyph> missing = RenderGlyph(face.get(), 0);
    if (!missing) {
        return std::nullopt;
    }
    font.m_missingGlyph = std::move(*missing);
    for (int32_t c = FIRST_CHAR; c <= LAST_CHAR; ++c) {
        // Gives 0 for a character the font lacks, which renders the missing glyph without a
        // special case.
        const FT_UInt index = FT_Get_Char_Index(face.get(), static_cast<FT_ULong>(c));
        std::optional<Glyph> glyph = RenderGlyph(face.get(), index);
        font.m_glyphs[static_cast<size_t>(c - FIRST_CHAR)] = glyph ? std::move(*glyph) : font.m_missingGlyph;
    }
    return font;
}

std::optional<FontFile> FindSansSerifFont() {
    // A configuration of our own, destroyed when the match is made: fontconfig keeps nothing for
    // this process afterwards.
    const ConfigHandle config(FcInitLoadConfigAndFonts());
    const PatternHandle pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    if (!config || !pattern) {
        return std::nullopt;
    }
    // Both substitutions must come before FcFontMatch: they apply the configured aliases and fill
    // in the properties the bare name leaves open.
    FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    const PatternHandle match(FcFontMatch(config.get(), pattern.get(), &result));
    FcChar8* path = nullptr;
    if (!match || FcPatternGetString(match.get(), FC_FILE, 0, &path) != FcResultMatch) {
        return std::nullopt;
    }
    // Stays 0, the file's first face, if the match names no index; a collection file holds several
    // faces.
    int faceIndex = 0;
    FcPatternGetInteger(match.get(), FC_INDEX, 0, &faceIndex);
    FcChar8* family = nullptr;
    FcPatternGetString(match.get(), FC_FAMILY, 0, &family);
    // Both strings belong to `match`, which is freed on return, so no bare pointer to them may
    // outlive this function.
    return FontFile{reinterpret_cast<const char*>(path), faceIndex,
                    family != nullptr ? reinterpret_cast<const char*>(family) : ""};
}

// The first call's `dpi` fixes the size for the whole run; later calls get the same font whatever
// they pass. A failure is kept as well, so the message appears once and each later call returns
// null.
const Font* SystemFont(int32_t dpi) {
    static const std::optional<Font> font = [dpi]() -> std::optional<Font> {
        const std::optional<FontFile> file = FindSansSerifFont();
        std::optional<Font> loaded = file ? Font::Load(*file, DialogFontPixelSize(dpi)) : std::nullopt;
        if (!loaded) {
            OutputDebugLine("quorin: no usable \"sans-serif\" font found; text is not drawn\n");
        }
        return loaded;
    }();
    return font ? &*font : nullptr;
}
