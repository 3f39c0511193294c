// X11 window properties that SDL has no call for. Used by the application layer only; kept
// apart from the other platform headers because Xlib's type names clash with them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/linux/window_picture.h"

struct SDL_Window;
union SDL_Event;

// Main thread: while it lives, X errors about the window named to WatchDestructionX11 that say
// the window no longer exists are dropped instead of ending the process (Xlib's default handler
// exits); every other X error goes on to the handler that was there before. Made before SDL
// starts its video system and kept until SDL has shut it down: SDL installs a handler of its own
// that passes errors on to the one it found and puts that back as it shuts down, and errors about
// the window can still surface then, when SDL closes its connections.
class X11ErrorFilter {
public:
    X11ErrorFilter();
    ~X11ErrorFilter();
    X11ErrorFilter(const X11ErrorFilter&) = delete;
    X11ErrorFilter& operator=(const X11ErrorFilter&) = delete;
};

// UI thread: asks the window manager for a title bar and border only (no window menu, minimise or
// maximise box, no sizing border) and for no function but moving and closing. False when the
// window is not an X11 window. Window managers that ignore Motif hints keep their usual frame.
bool SetMotifFrameX11(SDL_Window* window);

// UI thread: sets the window's _NET_WM_ICON to `netWmIcon` (for each picture its width, its
// height and its 0xAARRGGBB pixels). False when the window is not an X11 window.
bool SetIconX11(SDL_Window* window, const std::vector<long>& netWmIcon);

// UI thread: makes the destruction of `window`'s X11 window from outside (another client's
// XDestroyWindow, `xdotool windowclose`) visible: its DestroyNotify reaches the event queue as an
// SDL_SYSWMEVENT, and the X11ErrorFilter drops the errors about the window once it is gone,
// including those of SDL's own wake-ups still on their way to it when the dialog destroys it.
// False when the window is not an X11 window.
bool WatchDestructionX11(SDL_Window* window);

// UI thread: whether `event` says that `window`'s X11 window was destroyed.
bool IsDestroyNotifyX11(const SDL_Event& event, SDL_Window* window);

// Any thread: Xft.dpi in `resources`, the text of an X resource database (what the root window's
// RESOURCE_MANAGER property holds), rounded to whole dots per inch; nothing when it has no such
// resource or its value is not a positive number. Desktops publish their scale there: GNOME writes
// 192 at 200 %, and fractions such as 115.19999999999999.
std::optional<int32_t> XftDpiFromResources(const char* resources);

// UI thread: Xft.dpi of the X server that DISPLAY names, read once from its root window; nothing
// when it has none or the server cannot be reached.
std::optional<int32_t> DesktopXftDpiX11();

// The picture of an X11 window in memory shared with the X server (MIT-SHM), on a connection of
// its own: a frame is drawn into it and put on the window without waiting for the server (the
// server reports the finished put as an event, read before the next frame). The memory is
// written again only once the server has finished reading it, so a put never shows a frame half
// drawn.
class ShmWindowImageX11 : public WindowPicture {
public:
    // UI thread: a white widthPx x heightPx picture for `window`. Null when the window is not an
    // X11 window, the display is not on this machine (a remote server cannot read our memory),
    // the server has no MIT-SHM or refuses the segment, or its pixels are not 32-bit 0x00RRGGBB
    // rows without padding.
    static std::unique_ptr<ShmWindowImageX11> Create(SDL_Window* window, int32_t widthPx, int32_t heightPx);

    ~ShmWindowImageX11() override;
    ShmWindowImageX11(const ShmWindowImageX11&) = delete;
    ShmWindowImageX11& operator=(const ShmWindowImageX11&) = delete;

    // One buffer: the picture the server reads each put from.
    int32_t BufferCount() const override { return 1; }

    // The picture: widthPx x heightPx row-major 0x00RRGGBB pixels.
    uint32_t* Pixels(int32_t index) const override;

    // UI thread: returns buffer 0 once the server has finished reading it for every put so far;
    // waits only when the last put's completion has not arrived yet.
    int32_t NextBuffer() override;

    // UI thread: puts the picture on the window in one request, without waiting for the server.
    void Show() override;

    // UI thread: the same put: the server keeps no copy of what the window showed.
    void ShowAgain() override;

private:
    struct Parts;
    explicit ShmWindowImageX11(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> m_parts;
};
