#include "platform/linux/ui_wake_poll.h"

#include <SDL.h>
#include <poll.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>

#include "platform/application.h"
#include "platform/linux/event_fd.h"

// Xlib last, its type Font renamed: the drawing layer has a class of that name.
#define Font XlibFont
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#undef Font

namespace {

// Made by its first use: TerminationSignals's, on the UI thread, before any other thread or a
// signal can wake. Not before main: made then, it could take one of the standard descriptors that
// a launcher left closed, before main has opened them on /dev/null.
const EventFd& Wake() {
    static const EventFd wake;
    return wake;
}
// Set from the write of a wake until the UI thread takes it: the wakes in between write nothing.
std::atomic<bool> g_wakePending{false};
std::atomic<bool> g_terminationRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets them");

constexpr std::array<int, 2> TERMINATION_SIGNALS = {SIGTERM, SIGINT};

void OnTerminationSignal(int /*signal*/) {
    const int savedErrno = errno;  // the write may change it under the code the signal interrupted
    g_terminationRequested = true;
    WakeUiThread();
    errno = savedErrno;
}

}  // namespace

void WakeUiThread() {
    if (!g_wakePending.exchange(true)) {
        Wake().Signal();
    }
}

TerminationSignals::TerminationSignals() {
    Wake();  // made now, so that a signal handler never makes it
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // The other threads' system calls go on; the UI thread's poll returns early whatever the flag.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < TERMINATION_SIGNALS.size(); ++i) {
        sigaction(TERMINATION_SIGNALS[i], &action, &m_previous[i]);
    }
}

TerminationSignals::~TerminationSignals() {
    for (size_t i = 0; i < TERMINATION_SIGNALS.size(); ++i) {
        sigaction(TERMINATION_SIGNALS[i], &m_previous[i], nullptr);
    }
}

bool TakeTerminationRequest() {
    return g_terminationRequested.exchange(false);
}

struct UiWait::Parts {
    Display* x11Display = nullptr;
    wl_display* waylandDisplay = nullptr;
    int connectionFd = -1;
};

UiWait::UiWait(SDL_Window* window) : m_parts(std::make_unique<Parts>()) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) {
        return;
    }
    if (info.subsystem == SDL_SYSWM_X11) {
        m_parts->x11Display = info.info.x11.display;
        m_parts->connectionFd = ConnectionNumber(info.info.x11.display);
    } else if (info.subsystem == SDL_SYSWM_WAYLAND) {
        m_parts->waylandDisplay = info.info.wl.display;
        m_parts->connectionFd = wl_display_get_fd(info.info.wl.display);
    }
}

UiWait::~UiWait() = default;

bool UiWait::Wait(int timeoutMs) {
    // Events already read off the connection (Xlib reads them in with the reply to a round trip,
    // Wayland's library with another queue's) or pushed into SDL's queue leave nothing for the
    // poll to see: with any of them waiting, there is no sleep.
    if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
        return true;
    }
    Display* const x11 = m_parts->x11Display;
    wl_display* const wayland = m_parts->waylandDisplay;
    if (x11 != nullptr) {
        // Before a sleep: the server answers only what it has received. (Xlib's flush also reads
        // what has come, into its queue.)
        if (timeoutMs != 0) {
            XFlush(x11);
        }
        if (XEventsQueued(x11, QueuedAlready) > 0) {
            return true;
        }
    }
    if (wayland != nullptr) {
        // Wayland's way to sleep on the connection: declare the read, flush, poll, then read or
        // cancel. The declaration fails while events wait in the queue unread by SDL.
        if (wl_display_prepare_read(wayland) != 0) {
            return true;
        }
        if (timeoutMs != 0) {
            wl_display_flush(wayland);
        }
    }
    std::array<pollfd, 2> fds = {pollfd{.fd = Wake().Fd(), .events = POLLIN, .revents = 0},
                                 pollfd{.fd = m_parts->connectionFd, .events = POLLIN, .revents = 0}};
    const int ready = poll(fds.data(), fds.size(), timeoutMs);
    if (wayland != nullptr) {
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            wl_display_read_events(wayland);  // SDL's next pump dispatches them
        } else {
            wl_display_cancel_read(wayland);
        }
    }
    if ((fds[0].revents & POLLIN) != 0) {
        // Taken before the flag is cleared: a wake that comes between the two wrote nothing, and
        // the paint that follows this wait answers it.
        Wake().Clear();
        g_wakePending = false;
    }
    // A signal on this thread interrupts the poll (-1): its request waits to be taken.
    return ready != 0;
}
