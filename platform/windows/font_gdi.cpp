// Text rendering through GDI: each glyph of the face is asked for as an 8-bit coverage bitmap
// (GetGlyphOutlineW, GGO_GRAY8_BITMAP), so the surface draws text with its own rules in the
// face the system renders.

#include <windows.h>

#include <memory>
#include <type_traits>

#include "platform/debug_output.h"
#include "platform/font.h"
#include "platform/windows/win32_text.h"

namespace {

// The main dialog's font as its template names it. The dialog manager makes it 8 points tall at
// the screen's dpi; "MS Shell Dlg" is the system's alias of its shell dialog face (Tahoma).
constexpr wchar_t DIALOG_FONT_FAMILY[] = L"MS Shell Dlg";

// GGO_GRAY8_BITMAP coverage runs from 0 to 64.
constexpr uint32_t GRAY8_LEVELS = 64;

struct DcDeleter {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
struct FontDeleter {
    void operator()(HFONT font) const { DeleteObject(font); }
};
using DcHandle = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;
using FontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

// The glyph `code` (a character, or a glyph index with GGO_GLYPH_INDEX in `format`) of the font
// selected in `dc`; nothing if GDI has no outline for it.
std::optional<Glyph> RenderGlyph(HDC dc, UINT code, UINT format) {
    const MAT2 identity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    GLYPHMETRICS metrics{};
    const DWORD bytes =
        GetGlyphOutlineW(dc, code, format | GGO_GRAY8_BITMAP, &metrics, 0, nullptr, &identity);
    if (bytes == GDI_ERROR) {
        return std::nullopt;
    }
    Glyph glyph;
    glyph.left = metrics.gmptGlyphOrigin.x;
    glyph.top = metrics.gmptGlyphOrigin.y;
    glyph.advance = metrics.gmCellIncX;
    if (bytes == 0) {
        return glyph;  // nothing to draw (a blank): GDI still reports a 1 x 1 box
    }
    std::vector<uint8_t> gray(bytes);
    if (GetGlyphOutlineW(dc, code, format | GGO_GRAY8_BITMAP, &metrics, bytes, gray.data(), &identity) ==
        GDI_ERROR) {
        return std::nullopt;
    }
    glyph.width = static_cast<int32_t>(metrics.gmBlackBoxX);
    glyph.height = static_cast<int32_t>(metrics.gmBlackBoxY);
    const size_t pitch = (static_cast<size_t>(glyph.width) + 3) & ~size_t{3};  // rows are DWORD-aligned
    glyph.coverage.resize(static_cast<size_t>(glyph.width) * static_cast<size_t>(glyph.height));
    for (size_t y = 0; y < static_cast<size_t>(glyph.height); ++y) {
        for (size_t x = 0; x < static_cast<size_t>(glyph.width); ++x) {
            const uint32_t level = gray[y * pitch + x];
            glyph.coverage[y * static_cast<size_t>(glyph.width) + x] =
                static_cast<uint8_t>((level * 255 + GRAY8_LEVELS / 2) / GRAY8_LEVELS);
        }
    }
    return glyph;
}

}  // namespace

std::optional<Font> Font::Load(const FontFile& file, int32_t pixelSize) {
    // A face from a file need not be installed: it is made known to this process only.
    if (!file.path.empty() && AddFontResourceExW(WidenUtf8(file.path).c_str(), FR_PRIVATE, nullptr) == 0) {
        return std::nullopt;
    }
    const std::wstring family = WidenUtf8(file.family);
    // A negative height asks for the em size in pixels, as FreeType's pixel size does.
    const FontHandle face(CreateFontW(-pixelSize, 0, 0, 0, FW_DONTCARE, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                      DEFAULT_PITCH | FF_DONTCARE, family.c_str()));
    const DcHandle dc(CreateCompatibleDC(nullptr));
    if (!face || !dc) {
        return std::nullopt;
    }
    SelectObject(dc.get(), face.get());
    // GDI quietly puts another face in place of one it does not know; a file's face must be the
    // one asked for.
    wchar_t selected[LF_FACESIZE] = {};
    GetTextFaceW(dc.get(), LF_FACESIZE, selected);
    if (!file.path.empty() && family != selected) {
        return std::nullopt;
    }
    TEXTMETRICW metrics{};
    if (!GetTextMetricsW(dc.get(), &metrics)) {
        return std::nullopt;
    }

    Font font;
    font.m_ascenderPx = metrics.tmAscent;
    font.m_lineHeightPx = metrics.tmHeight;
    std::optional<Glyph> missing = RenderGlyph(dc.get(), 0, GGO_GLYPH_INDEX);
    if (!missing) {
        return std::nullopt;
    }
    font.m_missingGlyph = std::move(*missing);
    for (int32_t c = FIRST_CHAR; c <= LAST_CHAR; ++c) {
        std::optional<Glyph> glyph = RenderGlyph(dc.get(), static_cast<UINT>(c), 0);
        font.m_glyphs[static_cast<size_t>(c - FIRST_CHAR)] = glyph ? std::move(*glyph) : font.m_missingGlyph;
    }
    return font;
}

const Font* SystemFont(int32_t dpi) {
    static const std::optional<Font> font = [dpi]() -> std::optional<Font> {
        std::optional<Font> loaded =
            Font::Load(FontFile{{}, 0, NarrowToUtf8(DIALOG_FONT_FAMILY)}, DialogFontPixelSize(dpi));
        if (!loaded) {
            OutputDebugLine("quorin: the dialog font cannot be rendered; text is not drawn\n");
        }
        return loaded;
    }();
    return font ? &*font : nullptr;
}
