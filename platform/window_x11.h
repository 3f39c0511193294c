// X11 window properties that SDL has no call for. Used by the application layer only.
#pragma once

#include "platform/application.h"

// UI thread: asks the window manager for a title bar and border only (no window menu, no close,
// minimise or maximise box) and for no function but moving. False when the window is not an
// X11 window. Window managers that ignore Motif hints keep their usual frame.
bool SetMotifFrameX11(SDL_Window* window);

// UI thread: puts every picture of `icon` in the window's _NET_WM_ICON. False when the window is
// not an X11 window.
bool SetIconX11(SDL_Window* window, const Icon& icon);
