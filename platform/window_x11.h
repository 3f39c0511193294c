// X11 window properties that SDL has no call for. Used by the application layer only; kept
// apart from the other platform headers because Xlib's type names clash with them.
#pragma once

#include <vector>

struct SDL_Window;

// UI thread: asks the window manager for a title bar and border only (no window menu, minimise or
// maximise box, no sizing border) and for no function but moving and closing. False when the
// window is not an X11 window. Window managers that ignore Motif hints keep their usual frame.
bool SetMotifFrameX11(SDL_Window* window);

// UI thread: sets the window's _NET_WM_ICON to `netWmIcon` (for each picture its width, its
// height and its 0xAARRGGBB pixels). False when the window is not an X11 window.
bool SetIconX11(SDL_Window* window, const std::vector<long>& netWmIcon);
