// The picture of a window in memory that the window system reads straight from (X11 MIT-SHM,
// Wayland wl_shm): each frame is drawn into it and shown in one request, without waiting for the
// server and without a copy. Used by the application layer only.
#pragma once

#include <cstdint>

class WindowPicture {
public:
    virtual ~WindowPicture() = default;

    // The number of buffers the picture draws in turn, each with its own pixels.
    virtual int32_t BufferCount() const = 0;

    // Buffer `index`'s pixels: the picture's size, row-major 0x00RRGGBB, to be written only while
    // NextBuffer has handed that buffer out.
    virtual uint32_t* Pixels(int32_t index) const = 0;

    // UI thread: hands out a buffer that the window system has finished reading, for the next frame;
    // -1 when none is free now (that frame is then not shown).
    virtual int32_t NextBuffer() = 0;

    // UI thread: shows the buffer NextBuffer handed out last, whole, in one update, without waiting
    // for the window system.
    virtual void Show() = 0;

    // UI thread: shows the picture again where the window system has lost it (an exposure) or never
    // had it (a newly shown window).
    virtual void ShowAgain() = 0;
};
