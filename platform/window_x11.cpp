#include "platform/window_x11.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>

namespace {

// Motif window manager hints, as the _MOTIF_WM_HINTS property lays them out.
constexpr long MWM_HINTS_FUNCTIONS = 1L << 0;
constexpr long MWM_HINTS_DECORATIONS = 1L << 1;
constexpr long MWM_FUNC_MOVE = 1L << 2;
constexpr long MWM_FUNC_CLOSE = 1L << 5;
constexpr long MWM_DECOR_BORDER = 1L << 1;
constexpr long MWM_DECOR_TITLE = 1L << 3;
constexpr int MWM_HINTS_ELEMENTS = 5;  // flags, functions, decorations, input mode, status

struct X11Window {
    Display* display = nullptr;
    ::Window window = 0;
};

// The X11 display and window behind `window`; a null display when it is not an X11 window.
X11Window GetX11Window(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
        return {};
    }
    return {info.info.x11.display, info.info.x11.window};
}

// Xlib's error handler is one for the whole process and takes nothing of ours: what it needs is
// kept here. The handler runs on whichever thread reads the error off a connection: SDL sends
// its wake-ups from the thread that pushes an event, so the watched window is atomic. The
// previous handler is set before SDL starts and cleared after it has stopped, with no other
// thread about.
std::atomic<::Window> g_watchedWindow{0};
XErrorHandler g_previousErrorHandler = nullptr;

int FilterXError(Display* display, XErrorEvent* error) {
    // An id the window had is never given to another client's window, so an error saying that
    // no window or drawable has it can only mean that the window is gone.
    const bool gone = error->error_code == BadWindow || error->error_code == BadDrawable;
    if (gone && g_watchedWindow != 0 && error->resourceid == g_watchedWindow) {
        return 0;
    }
    return g_previousErrorHandler ? g_previousErrorHandler(display, error) : 0;
}

// Replaces property `name` of the window by `values`, 32-bit items of `type` (Xlib passes them
// as longs).
void ReplaceProperty32(const X11Window& x11, const char* name, Atom type, const long* values, int count) {
    const Atom property = XInternAtom(x11.display, name, False);
    XChangeProperty(x11.display, x11.window, property, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values), count);
    XFlush(x11.display);
}

}  // namespace

bool SetMotifFrameX11(SDL_Window* window) {
    const X11Window x11 = GetX11Window(window);
    if (!x11.display) {
        return false;
    }
    // Closing stays among the functions: a manager that honours the hints fully (mutter) would
    // otherwise swallow Alt+F4 and offer no close of its own. Such a manager may then show a
    // close box; that is the price of the close request reaching the dialog.
    const long hints[MWM_HINTS_ELEMENTS] = {MWM_HINTS_FUNCTIONS | MWM_HINTS_DECORATIONS,
                                            MWM_FUNC_MOVE | MWM_FUNC_CLOSE, MWM_DECOR_BORDER | MWM_DECOR_TITLE,
                                            0, 0};
    // When no client had named the Motif atom yet (no window manager, or one that does not read
    // it), SDL made the window transient for the root window in its stead, which can cost the
    // window its taskbar entry. The hints are set here, so that stand-in goes.
    XDeleteProperty(x11.display, x11.window, XA_WM_TRANSIENT_FOR);
    const Atom type = XInternAtom(x11.display, "_MOTIF_WM_HINTS", False);
    ReplaceProperty32(x11, "_MOTIF_WM_HINTS", type, hints, MWM_HINTS_ELEMENTS);
    return true;
}

bool SetIconX11(SDL_Window* window, const std::vector<long>& netWmIcon) {
    const X11Window x11 = GetX11Window(window);
    if (!x11.display) {
        return false;
    }
    ReplaceProperty32(x11, "_NET_WM_ICON", XA_CARDINAL, netWmIcon.data(), static_cast<int>(netWmIcon.size()));
    return true;
}

X11ErrorFilter::X11ErrorFilter() {
    g_previousErrorHandler = XSetErrorHandler(FilterXError);
}

X11ErrorFilter::~X11ErrorFilter() {
    XSetErrorHandler(g_previousErrorHandler);
    g_previousErrorHandler = nullptr;
    g_watchedWindow = 0;
}

bool WatchDestructionX11(SDL_Window* window) {
    const X11Window x11 = GetX11Window(window);
    if (!x11.display) {
        return false;
    }
    g_watchedWindow = x11.window;
    // SDL selects structure events on its windows but drops DestroyNotify; as a window-system
    // event it is passed on.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    return true;
}

bool IsDestroyNotifyX11(const SDL_Event& event, SDL_Window* window) {
    if (event.type != SDL_SYSWMEVENT || event.syswm.msg->subsystem != SDL_SYSWM_X11) {
        return false;
    }
    const XEvent& xEvent = event.syswm.msg->msg.x11.event;
    return xEvent.type == DestroyNotify && xEvent.xdestroywindow.window == GetX11Window(window).window;
}
