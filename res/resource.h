// Resources of the program: the main dialog's size and caption, and the application icon.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "res/resource_ids.h"

// ---------------------------------------------------------------------------------------------
// Data types

// The main dialog is 320 x 200 dialog units. Dialog units scale with the dialog font's base units,
// 6 x 13 px for an 8-point shell font at 96 dpi: a horizontal unit is a quarter of the base width,
// a vertical unit an eighth of the base height.
constexpr int32_t MAIN_DIALOG_WIDTH_DLU = 320;
constexpr int32_t MAIN_DIALOG_HEIGHT_DLU = 200;
constexpr int32_t DIALOG_BASE_UNIT_X_PX = 6;
constexpr int32_t DIALOG_BASE_UNIT_Y_PX = 13;
constexpr int32_t MAIN_DIALOG_WIDTH_PX = MAIN_DIALOG_WIDTH_DLU * DIALOG_BASE_UNIT_X_PX / 4;
constexpr int32_t MAIN_DIALOG_HEIGHT_PX = MAIN_DIALOG_HEIGHT_DLU * DIALOG_BASE_UNIT_Y_PX / 8;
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
