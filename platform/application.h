// Application layer: start-up, the modal dialog in its fixed-size window, keys, paint requests and
// the message box; over SDL2 video on Linux (linux/application_sdl.cpp), over the Windows dialog
// manager on Windows (windows/application_win32.cpp). Everything here runs on the UI thread (the thread that called
// Application::Run) unless a function says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/font.h"
#include "platform/surface.h"

// ---------------------------------------------------------------------------------------------
// Data types

// One picture of an icon: sizePx x sizePx row-major 0xAARRGGBB pixels, straight alpha.
struct IconImage {
    int32_t sizePx = 0;
    std::vector<uint32_t> argbPixels;
};

// An icon in every size it was drawn at; the window system picks the size it shows.
using Icon = std::vector<IconImage>;

// What a dialog's window looks like: fixed client size in dialog units (of the dialog font at the
// screen's dpi), caption, centred on the screen. Where the window system has dialog templates
// (Windows), the one numbered `resourceId` gives the dialog's look and size; elsewhere the caption
// and the client size here do.
struct DialogTemplate {
    const char* caption = "";
    int32_t clientWidthDlu = 0;
    int32_t clientHeightDlu = 0;
    int32_t resourceId = 0;
};

// Results of Dialog::DoModal.
constexpr int DIALOG_FAILED = -1;  // no window could be opened (the reason went to stderr or, on
                                   // Windows, to the debugger output)
constexpr int DIALOG_OK = 1;       // ended with Enter
constexpr int DIALOG_CANCEL = 2;   // ended with Esc, Alt+F4 or a close request

// ---------------------------------------------------------------------------------------------
// The application

class Application {
public:
    virtual ~Application() = default;

    // Main thread: starts the video system, runs InitInstance, shuts the video system down and
    // returns the process exit status. Without a display it writes one line to stderr and
    // returns 1.
    int Run();

    // The program's file name; titles the application's message boxes.
    std::string AppName() const;

    // The help command. There is no help viewer, so it says so in a message box (on stderr
    // when no message box can be shown).
    void OnHelp();

protected:
    // Start-up; returns the process exit status.
    virtual int InitInstance() = 0;
};

// Shows `text` in a modal message box titled `title`, centred on the screen, and returns when
// the user has closed it: true, or false when no message box could be shown.
bool ShowMessageBox(const std::string& title, const std::string& text);

// UI thread, once Application::Run has started: the screen's dots per inch, taken on the first call
// and kept for the program's life, as a system-DPI-aware Windows program keeps its dpi. On X11
// (Xwayland too) the desktop's Xft.dpi, 96 without it; on Wayland 96 times the integer scale the
// compositor gives a new window; both taken into [MIN_DPI, MAX_DPI]. On Windows the screen's
// LOGPIXELSY, by which the dialog manager sizes the dialog.
int32_t ScreenDpi();

// Main thread: ends the process at once with exit status `status`, running no destructor, no exit
// handler and no library's exit code, and ending every other thread where it stands: for a process
// that leaves a thread inside a library that would not return (a sound server that hangs).
[[noreturn]] void EndProcessNow(int status);

// Any thread, the audio callback included: makes the UI thread's wait for events return, so that
// the paint it asked for runs now. Never blocks for long; wakes that come before the UI thread
// has taken the last one count as one, so a stalled UI thread is never flooded.
void WakeUiThread();

// ---------------------------------------------------------------------------------------------
// The modal dialog

class Dialog {
public:
    Dialog(Application& app, const DialogTemplate& dialogTemplate);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Opens the window hidden, runs OnInitDialog, shows the window and dispatches events and
    // paints until the dialog ends; then hides the window, runs OnDestroy and closes it.
    // Returns DIALOG_OK, DIALOG_CANCEL or DIALOG_FAILED.
    int DoModal();

    // Ends the dialog with `result` once the current handler returns.
    void EndDialog(int result);

    // Asks for a paint of the whole client area, to run once no event is waiting.
    void Invalidate();

    // The size of the client area in pixels, which the user cannot change: the template's dialog
    // units at ScreenDpi().
    PixelSize GetClientSize() const;

    // Gives the window `icon` (taskbar, task switcher, minimised window); on X11 every size.
    void SetIcon(const Icon& icon);

    // The window system's objects behind the dialog (its window, the picture it shows): each
    // system's back end defines them, for its own code and tests; elsewhere they are opaque.
    struct Native;
    Native& NativeParts() const { return *m_native; }

protected:
    // The window exists, hidden; the dialog's set-up. Returns true.
    virtual bool OnInitDialog() { return true; }

    // A paint request is due: show (through a PaintDC) what the client area should show.
    virtual void OnPaint() {}

    // The picture the window system shows for the minimised window; null: leave the icon.
    virtual const Icon* OnQueryDragIcon() { return nullptr; }

    // The dialog has ended and its window is hidden; it is closed after this returns.
    virtual void OnDestroy() {}

private:
    friend class PaintDC;

    void Paint();
    // The window's own picture to draw a frame on, once the window system has finished reading
    // it; null where the picture is the window system's own (SDL's window surface, a Windows DIB).
    Surface* WindowSurface();
    // Puts the part of `image` that fits the client area on the screen in one update.
    void CopyToWindow(const Surface& image);

    std::unique_ptr<Native> m_native;
    Application& m_app;
    DialogTemplate m_template;
    bool m_invalid = false;
    bool m_lastPaintIdle = false;  // the last paint put nothing on the screen
    bool m_ended = false;
    int m_result = DIALOG_CANCEL;
};

// A paint of a dialog's client area, for the dialog's OnPaint: the window side of the drawing
// surface. The paint counts as having shown nothing new unless an image is copied through it.
class PaintDC : public PaintDevice {
public:
    explicit PaintDC(Dialog& dialog) : m_dialog(dialog) {}

    // The picture the window is shown from, where the program draws it itself (X11 with MIT-SHM,
    // Wayland); null elsewhere.
    Surface* WindowSurface() override;

    // ScreenDpi().
    int32_t Dpi() const override;

    // Shows `surface` in the client area in one update; what does not fit is left out.
    void CopyFromSurface(const Surface& surface) override;

private:
    Dialog& m_dialog;
};
