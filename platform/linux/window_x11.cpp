#include "platform/linux/window_x11.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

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

// The attach of a shared memory segment is refused asynchronously, as an X error: while it is
// checked, errors on the checking connection are noted here instead of reaching the handler
// before (Xlib's default one would end the process). Errors of other connections pass on.
std::atomic<Display*> g_attachingDisplay{nullptr};
std::atomic<bool> g_attachRefused{false};
XErrorHandler g_handlerBeforeAttach = nullptr;

int NoteAttachError(Display* display, XErrorEvent* error) {
    if (display == g_attachingDisplay) {
        g_attachRefused = true;
        return 0;
    }
    return g_handlerBeforeAttach ? g_handlerBeforeAttach(display, error) : 0;
}

// Asks the server to attach `segment` and waits for its answer: true when it did.
bool AttachSegment(Display* display, XShmSegmentInfo* segment) {
    g_attachRefused = false;
    g_attachingDisplay = display;
    g_handlerBeforeAttach = XSetErrorHandler(NoteAttachError);
    const bool sent = XShmAttach(display, segment) != 0;
    XSync(display, False);
    XSetErrorHandler(g_handlerBeforeAttach);
    g_attachingDisplay = nullptr;
    return sent && !g_attachRefused;
}

// The server can read our memory only on this machine: through a local socket. A display
// reached over TCP (ssh forwarding, a remote server) may even find a different segment of the
// same number on its own machine.
bool IsLocalDisplay(std::string_view name) {
    return name.starts_with(':') || name.starts_with("unix:");
}

// The byte order of the host's 32-bit pixels as Xlib names it.
constexpr int NATIVE_IMAGE_BYTE_ORDER = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// An image whose pixels are the shared segment, which XDestroyImage must not free.
struct ShmImageDestroyer {
    void operator()(XImage* image) const {
        image->data = nullptr;
        XDestroyImage(image);
    }
};

// A private System V shared memory segment, attached to this process while it lives.
class ShmSegment {
public:
    explicit ShmSegment(size_t sizeBytes) : m_id(shmget(IPC_PRIVATE, sizeBytes, IPC_CREAT | 0600)) {
        if (m_id >= 0) {
            void* address = shmat(m_id, nullptr, 0);
            m_address = address == reinterpret_cast<void*>(-1) ? nullptr : static_cast<char*>(address);
        }
    }
    ~ShmSegment() {
        MarkForRemoval();
        if (m_address) {
            shmdt(m_address);
        }
    }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    int Id() const { return m_id; }
    // Null when the segment could not be made or attached.
    char* Address() const { return m_address; }

    // Once the server has attached it too: the segment then goes with the last detach, even if
    // this process ends without its destructors.
    void MarkForRemoval() {
        if (m_id >= 0) {
            shmctl(m_id, IPC_RMID, nullptr);
            m_id = -1;
        }
    }

private:
    int m_id;
    char* m_address = nullptr;
};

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

// ---------------------------------------------------------------------------------------------
// The window's picture in shared memory

// Destroyed in reverse order: the server's attachment and the GC go first (in ~Parts), then the
// image, the segment, and last the connection.
struct ShmWindowImageX11::Parts {
    std::unique_ptr<Display, DisplayCloser> display;
    std::optional<ShmSegment> segment;
    std::unique_ptr<XImage, ShmImageDestroyer> image;
    XShmSegmentInfo segmentInfo{};
    bool attached = false;
    ::Window window = 0;
    GC gc = nullptr;
    int completionEventType = 0;
    int putsInFlight = 0;  // puts the server has not reported finished

    ~Parts() {
        if (attached) {
            XShmDetach(display.get(), &segmentInfo);
        }
        if (gc) {
            XFreeGC(display.get(), gc);
        }
    }

    // Takes the completion reports that have arrived, until none is awaited: those Xlib has read
    // already (often the last put's, read in with the flush that sent it), then, `fromTheSocket`,
    // those waiting to be read; without waiting for more.
    void TakeCompletions(bool fromTheSocket) {
        XEvent event;
        while (putsInFlight > 0 &&
               XEventsQueued(display.get(), fromTheSocket ? QueuedAfterReading : QueuedAlready) > 0) {
            XNextEvent(display.get(), &event);
            if (event.type == completionEventType) {
                --putsInFlight;
            }
        }
    }

    // Returns once the server has read the picture for every put so far.
    void WaitForPuts() {
        TakeCompletions(false);
        TakeCompletions(true);
        if (putsInFlight == 0) {
            return;
        }
        // The server finishes a put before it answers a later request. A put it refused (the
        // window was destroyed from outside) sends an error instead of a completion, so after
        // the round trip nothing is in flight whatever arrived.
        XSync(display.get(), False);
        TakeCompletions(false);
        putsInFlight = 0;
    }

    void Put() {
        XShmPutImage(display.get(), window, gc, image.get(), 0, 0, 0, 0, static_cast<unsigned>(image->width),
                     static_cast<unsigned>(image->height), True);
        ++putsInFlight;
        XFlush(display.get());
    }
};

ShmWindowImageX11::ShmWindowImageX11(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) {}

ShmWindowImageX11::~ShmWindowImageX11() = default;

std::unique_ptr<ShmWindowImageX11> ShmWindowImageX11::Create(SDL_Window* window, int32_t widthPx,
                                                             int32_t heightPx) {
    const X11Window x11 = GetX11Window(window);
    if (!x11.display || widthPx <= 0 || heightPx <= 0 || !IsLocalDisplay(DisplayString(x11.display))) {
        return nullptr;
    }
    auto parts = std::make_unique<Parts>();
    parts->display.reset(XOpenDisplay(DisplayString(x11.display)));
    Display* display = parts->display.get();
    if (!display || !XShmQueryExtension(display)) {
        return nullptr;
    }
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, x11.window, &attributes) || attributes.visual->red_mask != 0xFF0000 ||
        attributes.visual->green_mask != 0xFF00 || attributes.visual->blue_mask != 0xFF) {
        return nullptr;
    }
    parts->image.reset(XShmCreateImage(display, attributes.visual, static_cast<unsigned>(attributes.depth),
                                       ZPixmap, nullptr, &parts->segmentInfo, static_cast<unsigned>(widthPx),
                                       static_cast<unsigned>(heightPx)));
    XImage* image = parts->image.get();
    if (!image || image->bits_per_pixel != 32 || image->byte_order != NATIVE_IMAGE_BYTE_ORDER ||
        image->bytes_per_line != widthPx * 4) {
        return nullptr;
    }
    const size_t sizeBytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(heightPx);
    ShmSegment& segment = parts->segment.emplace(sizeBytes);
    if (!segment.Address()) {
        return nullptr;
    }
    parts->segmentInfo.shmid = segment.Id();
    parts->segmentInfo.shmaddr = image->data = segment.Address();
    parts->segmentInfo.readOnly = False;
    if (!AttachSegment(display, &parts->segmentInfo)) {
        return nullptr;
    }
    parts->attached = true;
    segment.MarkForRemoval();
    // White, as the dialog's background, until the first frame.
    std::memset(image->data, 0xFF, sizeBytes);
    parts->window = x11.window;
    parts->gc = XCreateGC(display, x11.window, 0, nullptr);
    parts->completionEventType = XShmGetEventBase(display) + ShmCompletion;
    return std::unique_ptr<ShmWindowImageX11>(new ShmWindowImageX11(std::move(parts)));
}

uint32_t* ShmWindowImageX11::Pixels(int32_t /*index*/) const {
    return reinterpret_cast<uint32_t*>(m_parts->image->data);
}

int32_t ShmWindowImageX11::NextBuffer() {
    m_parts->WaitForPuts();
    return 0;
}

void ShmWindowImageX11::Show() {
    m_parts->Put();
}

void ShmWindowImageX11::ShowAgain() {
    m_parts->Put();
}

std::optional<int32_t> XftDpiFromResources(const char* resources) {
    if (resources == nullptr) {
        return std::nullopt;
    }
    // Xlib's resource manager reads the text as Xft itself does: comments, continued lines,
    // wildcards ("*dpi") and the last of several settings.
    XrmInitialize();
    const XrmDatabase database = XrmGetStringDatabase(resources);
    if (database == nullptr) {
        return std::nullopt;
    }
    char* type = nullptr;
    XrmValue value{};
    std::optional<int32_t> dpi;
    if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
        char* end = nullptr;
        const double parsed = std::strtod(value.addr, &end);
        if (end != value.addr && parsed >= 0.5 && parsed < 1e6) {
            dpi = static_cast<int32_t>(std::lround(parsed));
        }
    }
    XrmDestroyDatabase(database);
    return dpi;
}

std::optional<int32_t> DesktopXftDpiX11() {
    // A connection of its own: the property is read as the server holds it when the connection
    // is made.
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        return std::nullopt;
    }
    return XftDpiFromResources(XResourceManagerString(display.get()));
}
