#include "platform/linux/application_sdl.h"

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/debug_output.h"
#include "platform/font.h"
#include "platform/linux/window_wayland.h"
#include "platform/linux/window_x11.h"
#include "platform/program.h"
#include "platform/linux/ui_wake_poll.h"

namespace {

// Shuts SDL down when Run returns, whatever happened in between.
struct SdlSession {
    SdlSession() = default;
    SdlSession(const SdlSession&) = delete;
    SdlSession& operator=(const SdlSession&) = delete;
    ~SdlSession() { SDL_Quit(); }
};

struct SurfaceFreer {
    void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};

// One line on stderr: the program, what failed, and SDL's reason, or `fallbackReason` where SDL
// gave none (some of its failures set no error). Clear SDL's error before the failed step, so
// that an older one is not taken for its reason.
void ReportSdlFailure(const char* what, const std::string& fallbackReason) {
    const char* reason = SDL_GetError();
    OutputProgramLine(std::string(what) + ": " + (*reason ? reason : fallbackReason));
}

// How many screen pixels a window's point has where the window system scales windows (Wayland,
// with high-dpi drawing allowed): the ratio SDL gives a new window, which is the integer scale of
// the compositor's output (a fractional one rounded up). 1 elsewhere, and when no window opens.
int32_t NewWindowScale() {
    constexpr int32_t PROBE_SIZE = 64;
    const std::unique_ptr<SDL_Window, Dialog::Native::WindowCloser> probe(
        SDL_CreateWindow("", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, PROBE_SIZE, PROBE_SIZE,
                         SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI));
    int widthPx = PROBE_SIZE;
    int heightPx = PROBE_SIZE;
    if (probe) {
        SDL_GetWindowSizeInPixels(probe.get(), &widthPx, &heightPx);
    }
    return std::max(1, widthPx / PROBE_SIZE);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The application

int Application::Run() {
    const auto reportNoDisplay = [] {
        OutputProgramLine("cannot open the display: no X11 or Wayland display is available");
        return 1;
    };
    // Without either variable no window system can be reached; asking SDL anyway would let the
    // Wayland library print complaints of its own before our one line.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        return reportNoDisplay();
    }
    // The desktop finds the window's desktop entry, and with it its name and icon, by the window's
    // class on X11 (StartupWMClass) and its app id on Wayland; SDL 2 takes both from these
    // variables when it starts (else from the executable's name).
    setenv("SDL_VIDEO_X11_WMCLASS", PROGRAM_APP_ID, 1);
    setenv("SDL_VIDEO_WAYLAND_WMCLASS", PROGRAM_APP_ID, 1);
    const X11ErrorFilter x11ErrorFilter;  // made before SDL starts, gone after it stopped
    SdlSession session;
    // SIGTERM and SIGINT are ours to handle (TerminationSignals, below).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_ClearError();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        ReportSdlFailure("cannot open the display", "no video driver of SDL could start");
        return 1;
    }
    // With no window system SDL falls back to drivers that show nothing (a window nobody can see
    // could not be closed either) or that take the whole screen; the dialog loop waits on an X11
    // or a Wayland connection.
    const std::string driver = SDL_GetCurrentVideoDriver();
    if (driver != "x11" && driver != "wayland") {
        return reportNoDisplay();
    }
    const TerminationSignals terminationSignals;
    return InitInstance();
}

std::string Application::AppName() const {
    return ProgramFileName();
}

void EndProcessNow(int status) {
    // _exit, not exit: no atexit handler, static destructor or stdio flush (stderr is unbuffered,
    // stdout unused by then). The kernel ends the other threads with the process.
    _exit(status);
}

int32_t ScreenDpi() {
    static const int32_t dpi = [] {
        const char* driver = SDL_GetCurrentVideoDriver();
        // X11 (Xwayland too) has no scale of its own: desktops publish their dpi as Xft.dpi, which
        // GTK and Qt follow. The screen's size in millimetres is not used: RandR reports 0 under
        // Xvfb and guesses elsewhere.
        if (driver != nullptr && std::string(driver) == "x11") {
            return ClampDpi(DesktopXftDpiX11().value_or(BASE_DPI));
        }
        return ClampDpi(BASE_DPI * NewWindowScale());
    }();
    return dpi;
}

bool ShowMessageBox(const std::string& title, const std::string& text) {
    // No parent window: SDL's X11 message box places itself wrongly over a parent, and centred on
    // the screen it is centred on the dialog anyway.
    return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, title.c_str(), text.c_str(), nullptr) == 0;
}

// ---------------------------------------------------------------------------------------------
// The modal dialog

Dialog::Dialog(Application& app, const DialogTemplate& dialogTemplate)
    : m_native(std::make_unique<Native>()), m_app(app), m_template(dialogTemplate) {}

Dialog::~Dialog() = default;

int Dialog::DoModal() {
    // On X11, with acceleration SDL may replace the X window when the surface is first asked
    // for, which drops the properties set on it, and the accelerated path costs more CPU per
    // frame. Wayland has no unaccelerated window surface in SDL 2: there the hint would leave the
    // window without one.
    const std::string driver = SDL_GetCurrentVideoDriver();
    if (driver == "x11") {
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    }
    // The client area is the template's dialog units at the screen's dpi. SDL sizes windows in
    // points: on Wayland, with high-dpi drawing allowed, a point is as many screen pixels as the
    // output's scale; elsewhere one pixel.
    const PixelSize client =
        DialogUnitsToPixels(m_template.clientWidthDlu, m_template.clientHeightDlu, ScreenDpi());
    SDL_ClearError();
    m_native->window.reset(SDL_CreateWindow(m_template.caption, SDL_WINDOWPOS_CENTERED,
                                            SDL_WINDOWPOS_CENTERED, client.widthPx, client.heightPx,
                                            SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI));
    if (!m_native->window) {
        ReportSdlFailure("cannot open a window",
                         "the " + driver + " window system refused it");
        return DIALOG_FAILED;
    }
    SDL_Window* window = m_native->window.get();
    int widthPx = client.widthPx;
    int heightPx = client.heightPx;
    SDL_GetWindowSizeInPixels(window, &widthPx, &heightPx);
    const int32_t scale = std::max(1, widthPx / client.widthPx);
    if (scale > 1) {
        // A Wayland picture covers whole points: the client size is rounded up to them (at 192 dpi
        // 960 x 626 pixels for 960 x 625), and the view takes that size.
        SDL_SetWindowSize(window, (client.widthPx + scale - 1) / scale,
                          (client.heightPx + scale - 1) / scale);
        SDL_GetWindowSizeInPixels(window, &widthPx, &heightPx);
    }
    m_native->clientSize = {widthPx, heightPx};
    // SDL's window surface costs a copy and a round trip to the server per frame on X11, and on
    // Wayland it goes through EGL (without a GPU, Mesa's software rasteriser); our own picture is
    // shown without either. Both start white, the dialog's background, shown until the first
    // paint puts something else there.
    m_native->picture = ShmWindowImageX11::Create(window, widthPx, heightPx);
    if (!m_native->picture) {
        m_native->picture = ShmWindowImageWayland::Create(window, widthPx, heightPx, scale);
    }
    if (m_native->picture) {
        m_native->pictureSurfaces.resize(static_cast<size_t>(m_native->picture->BufferCount()));
    } else {
        SDL_Surface* surface = SDL_GetWindowSurface(window);
        if (!surface) {
            ReportSdlFailure("cannot open a window",
                             "the " + driver + " window system gave it no surface to draw on");
            m_native->window.reset();
            return DIALOG_FAILED;
        }
        SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 255, 255, 255));
    }
    // The hints must be in place before the window is mapped; the window manager reads them then.
    SetMotifFrameX11(window);
    WatchDestructionX11(window);

    m_ended = false;
    m_result = DIALOG_CANCEL;
    m_lastPaintIdle = false;
    OnInitDialog();
    SDL_ShowWindow(window);
    // Fixed size on every window system, so that tiling managers float the window at its size.
    // SDL 2.26 passes these to a Wayland compositor only once the window is shown.
    int widthPt = 0;
    int heightPt = 0;
    SDL_GetWindowSize(window, &widthPt, &heightPt);
    SDL_SetWindowMinimumSize(window, widthPt, heightPt);
    SDL_SetWindowMaximumSize(window, widthPt, heightPt);
    Invalidate();
    m_native->RunModalLoop(*this);

    SDL_HideWindow(m_native->window.get());
    OnDestroy();
    m_native->pictureSurfaces.clear();
    m_native->drawnBuffer = -1;
    m_native->picture.reset();
    m_native->window.reset();
    return m_result;
}

void Dialog::EndDialog(int result) {
    if (!m_ended) {
        m_ended = true;
        m_result = result;
    }
}

void Dialog::Invalidate() {
    m_invalid = true;
}

PixelSize Dialog::GetClientSize() const {
    if (!m_native->window) {
        return DialogUnitsToPixels(m_template.clientWidthDlu, m_template.clientHeightDlu, ScreenDpi());
    }
    return m_native->clientSize;
}

void Dialog::SetIcon(const Icon& icon) {
    if (icon.empty()) {
        return;
    }
    // X11 takes every picture, each as its width, its height and its pixels.
    std::vector<long> netWmIcon;
    for (const IconImage& image : icon) {
        netWmIcon.push_back(image.sizePx);
        netWmIcon.push_back(image.sizePx);
        netWmIcon.insert(netWmIcon.end(), image.argbPixels.begin(), image.argbPixels.end());
    }
    if (SetIconX11(m_native->window.get(), netWmIcon)) {
        return;
    }
    // Elsewhere SDL takes one picture: the largest.
    const IconImage& largest = *std::max_element(
        icon.begin(), icon.end(), [](const IconImage& a, const IconImage& b) { return a.sizePx < b.sizePx; });
    const std::unique_ptr<SDL_Surface, SurfaceFreer> picture(
        SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(largest.argbPixels.data()), largest.sizePx,
                                           largest.sizePx, 32, largest.sizePx * 4, SDL_PIXELFORMAT_ARGB8888));
    if (picture) {
        SDL_SetWindowIcon(m_native->window.get(), picture.get());
    }
}

void Dialog::Native::RunModalLoop(Dialog& dialog) {
    UiWait wait(window.get());
    while (true) {
        // SDL's events once a turn: one pump reads what the window system sent, then the queue is
        // emptied without pumping again.
        SDL_PumpEvents();
        SDL_Event event;
        while (!dialog.m_ended &&
               SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
            Dispatch(dialog, event);
        }
        if (TakeTerminationRequest()) {
            dialog.EndDialog(DIALOG_CANCEL);
        }
        // Like a window system's paint message, a paint runs only when no event is waiting: a
        // paint that showed something and asked for the next is followed by it at once unless
        // events came meanwhile.
        while (!dialog.m_ended && dialog.m_invalid) {
            dialog.Paint();
            if (dialog.m_lastPaintIdle || wait.Wait(0)) {
                break;
            }
        }
        if (dialog.m_ended) {
            return;
        }
        // With no paint due, or after a paint that showed nothing new, the loop sleeps until the
        // window system sends something, the capture side wakes it (a block stored) or a signal
        // comes; never on a timer. So a continuous repaint costs one paint per block and never
        // spins.
        if (!dialog.m_invalid || dialog.m_lastPaintIdle) {
            wait.Wait(-1);
        }
    }
}

void Dialog::Native::Dispatch(Dialog& dialog, const SDL_Event& event) {
    switch (event.type) {
        case SDL_QUIT:  // the last window's close request
            dialog.EndDialog(DIALOG_CANCEL);
            break;
        case SDL_WINDOWEVENT:
            if (event.window.windowID != SDL_GetWindowID(window.get())) {
                break;
            }
            if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
                dialog.EndDialog(DIALOG_CANCEL);
            } else if (event.window.event == SDL_WINDOWEVENT_EXPOSED) {
                // The picture still holds the last frame: put it back at once, then let the
                // dialog paint as after any exposure.
                if (picture) {
                    picture->ShowAgain();
                } else {
                    SDL_UpdateWindowSurface(window.get());
                }
                dialog.Invalidate();
            } else if (event.window.event == SDL_WINDOWEVENT_MINIMIZED) {
                if (const Icon* icon = dialog.OnQueryDragIcon()) {
                    dialog.SetIcon(*icon);
                }
            }
            break;
        case SDL_SYSWMEVENT:
            // The window was destroyed from outside: a close request that cannot be refused.
            if (IsDestroyNotifyX11(event, window.get())) {
                dialog.EndDialog(DIALOG_CANCEL);
            }
            break;
        case SDL_KEYDOWN: {
            const SDL_Keycode key = event.key.keysym.sym;
            const uint16_t modifiers = event.key.keysym.mod;
            if (key == SDLK_ESCAPE) {
                dialog.EndDialog(DIALOG_CANCEL);
            } else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
                dialog.EndDialog(DIALOG_OK);
            } else if (key == SDLK_F4 && (modifiers & KMOD_ALT)) {
                // Without a window manager nobody else turns Alt+F4 into a close request.
                dialog.EndDialog(DIALOG_CANCEL);
            } else if (key == SDLK_F1 && !(modifiers & (KMOD_SHIFT | KMOD_CTRL | KMOD_ALT))) {
                dialog.m_app.OnHelp();
            }
            break;
        }
        default:
            break;
    }
}

void Dialog::Paint() {
    // The request is taken before the handler runs, so a handler that asks for the next paint
    // keeps the loop going and one that does not lets it rest.
    m_invalid = false;
    m_lastPaintIdle = true;
    OnPaint();
}

Surface* Dialog::WindowSurface() {
    Native& native = *m_native;
    if (!native.picture) {
        return nullptr;
    }
    // One buffer per frame, from the first ask until the frame is shown.
    if (native.drawnBuffer < 0) {
        native.drawnBuffer = native.picture->NextBuffer();
        if (native.drawnBuffer < 0) {
            return nullptr;
        }
    }
    std::optional<Surface>& surface = native.pictureSurfaces[static_cast<size_t>(native.drawnBuffer)];
    if (!surface) {
        surface.emplace(native.clientSize.widthPx, native.clientSize.heightPx, SystemFont(ScreenDpi()),
                        native.picture->Pixels(native.drawnBuffer), ScreenDpi());
    }
    return &*surface;
}

void Dialog::CopyToWindow(const Surface& image) {
    Native& native = *m_native;
    if (native.picture) {
        Surface* picture = WindowSurface();
        if (!picture) {
            return;  // the window system holds every buffer: this frame is not shown
        }
        // A frame drawn elsewhere goes into the picture first.
        if (&image != picture) {
            picture->CopyPixelsFrom(image);
        }
        native.picture->Show();
        native.drawnBuffer = -1;
    } else {
        SDL_Surface* surface = SDL_GetWindowSurface(native.window.get());
        if (!surface) {
            return;
        }
        // Normally both sides are XRGB8888 and the conversion is one copy per row.
        SDL_ConvertPixels(std::min(image.Width(), surface->w), std::min(image.Height(), surface->h),
                          SDL_PIXELFORMAT_RGB888, image.Pixels(), image.Width() * 4, surface->format->format,
                          surface->pixels, surface->pitch);
        SDL_UpdateWindowSurface(native.window.get());
    }
    m_lastPaintIdle = false;
}
