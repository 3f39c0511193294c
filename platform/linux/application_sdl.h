// The Linux application layer's own part of a dialog: its SDL window and the picture the window is
// shown from. For application_sdl.cpp and the Linux back end's tests only.
#pragma once

#include <SDL.h>

#include <memory>
#include <optional>

#include "platform/application.h"
#include "platform/linux/window_x11.h"

struct Dialog::Native {
    struct WindowCloser {
        void operator()(SDL_Window* sdlWindow) const { SDL_DestroyWindow(sdlWindow); }
    };

    // Null before DoModal opened the window and after it closed it.
    std::unique_ptr<SDL_Window, WindowCloser> window;
    // On X11 with MIT-SHM, the window's picture, put without a round trip, and a surface on it
    // (made with the first frame); null elsewhere, where SDL's window surface holds the picture.
    std::unique_ptr<ShmWindowImageX11> shmImage;
    std::optional<Surface> shmSurface;

    // UI thread: dispatches the events of `dialog`, whose part this is, and runs its paints until
    // it ends, or SIGTERM or SIGINT comes. Between them it sleeps on the window system's
    // connection and the UI thread's wake (WakeUiThread); an event another thread pushes into
    // SDL's queue is taken at the next wake.
    void RunModalLoop(Dialog& dialog);
    // UI thread: acts on `event` for `dialog`.
    void Dispatch(Dialog& dialog, const SDL_Event& event);
};
