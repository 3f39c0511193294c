// The Linux application layer's own part of a dialog: its SDL window and the picture the window is
// shown from. For application_sdl.cpp and the Linux back end's tests only.
#pragma once

#include <SDL.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/application.h"
#include "platform/linux/window_picture.h"

struct Dialog::Native {
    struct WindowCloser {
        void operator()(SDL_Window* sdlWindow) const { SDL_DestroyWindow(sdlWindow); }
    };

    // Null before DoModal opened the window and after it closed it.
    std::unique_ptr<SDL_Window, WindowCloser> window;
    // The client area's size in pixels, fixed when the window opened, and how many of them a
    // point of the window (SDL's unit for the pointer's position) is across: the Wayland output's
    // scale, else 1.
    PixelSize clientSize;
    int32_t pixelsPerPoint = 1;
    // The window's picture, shown without a round trip (X11 with MIT-SHM, Wayland), and a surface
    // on each of its buffers (each made with the first frame drawn in it); null elsewhere, where
    // SDL's window surface holds the picture.
    std::unique_ptr<WindowPicture> picture;
    std::vector<std::optional<Surface>> pictureSurfaces;
    int32_t drawnBuffer = -1;  // the picture's buffer the frame now drawn goes to, until it is shown

    // UI thread: dispatches the events of `dialog`, whose part this is, and runs its paints until
    // it ends, or SIGTERM or SIGINT comes. Between them it sleeps on the window system's
    // connection and the UI thread's wake (WakeUiThread); an event another thread pushes into
    // SDL's queue is taken at the next wake.
    void RunModalLoop(Dialog& dialog);
    // UI thread: acts on `event` for `dialog`.
    void Dispatch(Dialog& dialog, const SDL_Event& event);
};
