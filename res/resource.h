// Resources of the program: the main dialog's size and caption, and the application icon.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "res/resource_ids.h"

// ---------------------------------------------------------------------------------------------
// Data types

// The main dialog is 320 x 200 dialog units. Dialog units scale with the dialog font's base units
// at the screen's dpi (DialogUnitsToPixels): 480 x 325 pixels at 96 dpi, 960 x 625 at 192.
constexpr int32_t MAIN_DIALOG_WIDTH_DLU = 320;
constexpr int32_t MAIN_DIALOG_HEIGHT_DLU = 200;
constexpr char MAIN_DIALOG_CAPTION[] = "quorin";

// The sizes the application icon is drawn at for the window (and the Windows icon group), in pixels
// (square).
constexpr std::array<int32_t, 3> APP_ICON_SIZES_PX = {16, 32, 48};
// The sizes installed for the desktop: its menus and docks want the large ones, a software centre
// at least 64 px. A scalable SVG is installed beside them.
constexpr std::array<int32_t, 6> INSTALLED_ICON_SIZES_PX = {16, 32, 48, 64, 128, 256};

// ---------------------------------------------------------------------------------------------
// Functions (any thread)

// The application icon at `sizePx` x `sizePx`: row-major 0xAARRGGBB pixels, straight alpha.
std::vector<uint32_t> DrawAppIcon(int32_t sizePx);

// The same picture as an SVG document, 256 x 256 units, at the line widths of the sizes from 24 px
// up (the smallest raster sizes widen lines to keep them a pixel wide).
std::string DrawAppIconSvg();
