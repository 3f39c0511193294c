// The UI thread's wake and its wait for it, on Linux. WakeUiThread (platform/application.h) writes
// an eventfd that the dialog loop polls together with the window system's connection (X11 or
// Wayland): a wake costs one write, never allocates and never goes through the window system.
// SIGTERM and SIGINT write it too, on whichever thread they land. For application_sdl.cpp and the
// Linux back end's tests only; kept apart from them because Xlib's type names clash with theirs.
#pragma once

#include <signal.h>

#include <array>
#include <memory>

struct SDL_Window;

// Main thread: while it lives, SIGTERM and SIGINT make a termination request (see
// TakeTerminationRequest) and wake the UI thread, whichever thread they land on; the handling
// they had before comes back after it. Made once SDL's video runs, which must be told to install
// no handlers of its own (SDL_HINT_NO_SIGNAL_HANDLERS): SDL acts on a signal only when its events
// are pumped, and a signal landing on another thread would leave a sleeping loop asleep.
class TerminationSignals {
public:
    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    std::array<struct sigaction, 2> m_previous{};
};

// UI thread: whether SIGTERM or SIGINT came since the last call; several count as one.
bool TakeTerminationRequest();

// What the dialog loop sleeps on: the UI thread's wake and the window system's connection behind
// one window.
class UiWait {
public:
    // UI thread: for the connection behind `window`, X11 or Wayland (with neither, the wake only).
    explicit UiWait(SDL_Window* window);
    ~UiWait();
    UiWait(const UiWait&) = delete;
    UiWait& operator=(const UiWait&) = delete;

    // UI thread: true at once when SDL's queue or the window system's library holds events
    // already; else waits up to `timeoutMs` (-1: no limit; 0: only looks) for the connection to
    // bring something, a wake or a signal, and says whether anything came; before a wait that may
    // sleep it sends what the library has buffered for the server. Takes the wake: the wakes
    // before it count as this one.
    bool Wait(int timeoutMs);

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};
