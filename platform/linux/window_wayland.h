// A Wayland window's picture in shared memory (wl_shm), for the application layer only: SDL keeps
// the window, its frame, keys and events; the frames go to the window's own surface from here,
// with no EGL, GL context or SDL renderer in between.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/linux/window_picture.h"

struct SDL_Window;

// The picture of a Wayland window in a few wl_shm buffers of one memory pool, at the window's
// buffer scale: one buffer pixel per screen pixel. A frame is drawn in a buffer the compositor has
// released and attached, damaged and committed on the window's surface without waiting; while
// the compositor has not yet shown the last commit (its frame callback is due), the newest frame
// waits and goes out with the callback, so the window is never sent frames faster than it shows
// them. The frame callbacks come through the default event queue, which the dialog's event loop
// dispatches; the buffers' releases through a queue of the picture's own, read when a buffer is
// wanted.
class ShmWindowImageWayland : public WindowPicture {
public:
    // UI thread: a white widthPx x heightPx picture (pixels, each a multiple of `scale`) for
    // `window`, shown at buffer scale `scale`. Null when the window is not a Wayland window or the
    // compositor offers no shared memory.
    static std::unique_ptr<ShmWindowImageWayland> Create(SDL_Window* window, int32_t widthPx,
                                                         int32_t heightPx, int32_t scale);

    ~ShmWindowImageWayland() override;
    ShmWindowImageWayland(const ShmWindowImageWayland&) = delete;
    ShmWindowImageWayland& operator=(const ShmWindowImageWayland&) = delete;

    int32_t BufferCount() const override;
    uint32_t* Pixels(int32_t index) const override;

    // UI thread: the frame waiting for the compositor's frame callback, whose buffer the compositor
    // has never had, or else a buffer it has released; -1 when it holds them all. Never waits.
    int32_t NextBuffer() override;

    // UI thread: commits the buffer handed out last, or keeps it for the frame callback due.
    void Show() override;

    // UI thread: commits the first picture (white) once the window is shown; later the compositor
    // keeps what the window shows, and nothing is sent.
    void ShowAgain() override;

private:
    struct Parts;
    explicit ShmWindowImageWayland(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> m_parts;
};
