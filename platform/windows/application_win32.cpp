// Application layer over the Windows dialog manager: the dialog is a real modal dialog made from
// its template resource (DialogBoxParamW), so its size follows the dialog units of its font and
// Esc, Enter and Alt+F4 end it through the dialog manager's own handling.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "platform/application.h"
#include "platform/debug_output.h"
#include "platform/windows/win32_text.h"

namespace {

// The message WakeUiThread posts to the dialog: a block is stored, a paint asked for may run now.
constexpr UINT WM_QUORIN_WAKE = WM_APP + 1;

// The dialog the wakes go to, while it has a window; and whether a wake message is posted and not
// yet taken, so that wakes between two of the UI thread's turns post one message.
std::atomic<HWND> g_wakeWindow{nullptr};
std::atomic<bool> g_wakePending{false};

struct IconDestroyer {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
struct BitmapDeleter {
    void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
struct DcDeleter {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
using IconHandle = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroyer>;
using BitmapHandle = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;
using DcHandle = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;

// A 32-bit top-down DIB header for a widthPx x heightPx image of 0x00RRGGBB (or 0xAARRGGBB)
// pixels, which is how a little-endian DIB lays out blue, green, red.
BITMAPINFO TopDownDib(int32_t widthPx, int32_t heightPx) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = widthPx;
    info.bmiHeader.biHeight = -heightPx;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

// The picture of `icon` that the system shows at `sizePx`: the smallest one at least that large,
// else the largest; null when `icon` has none or the system cannot make it.
IconHandle MakeIcon(const Icon& icon, int32_t sizePx) {
    if (icon.empty()) {
        return nullptr;
    }
    const IconImage* chosen = nullptr;
    for (const IconImage& image : icon) {
        const bool fits = image.sizePx >= sizePx;
        if (chosen == nullptr || (fits && (chosen->sizePx < sizePx || image.sizePx < chosen->sizePx)) ||
            (!fits && chosen->sizePx < sizePx && image.sizePx > chosen->sizePx)) {
            chosen = &image;
        }
    }
    const BITMAPINFO info = TopDownDib(chosen->sizePx, chosen->sizePx);
    void* bits = nullptr;
    const BitmapHandle colour(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    // With an alpha channel in the colour picture the mask is not used for drawing; it only has
    // to exist.
    const BitmapHandle mask(CreateBitmap(chosen->sizePx, chosen->sizePx, 1, 1, nullptr));
    if (!colour || !mask) {
        return nullptr;
    }
    std::memcpy(bits, chosen->argbPixels.data(), chosen->argbPixels.size() * sizeof(uint32_t));
    ICONINFO iconInfo{};
    iconInfo.fIcon = TRUE;
    iconInfo.hbmMask = mask.get();
    iconInfo.hbmColor = colour.get();
    return IconHandle(CreateIconIndirect(&iconInfo));
}

// Centres `window` on the work area of its monitor (the screen less the taskbar), as a dialog
// without an owner opens.
void CentreOnWorkArea(HWND window) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    RECT frame{};
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor) ||
        !GetWindowRect(window, &frame)) {
        return;
    }
    const RECT& work = monitor.rcWork;
    const LONG width = frame.right - frame.left;
    const LONG height = frame.bottom - frame.top;
    // A dialog larger than the work area keeps its top-left corner on it.
    const LONG left = std::max(work.left, work.left + (work.right - work.left - width) / 2);
    const LONG top = std::max(work.top, work.top + (work.bottom - work.top - height) / 2);
    SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The application

int Application::Run() {
    return InitInstance();
}

std::string Application::AppName() const {
    return ProgramFileName();
}

void EndProcessNow(int status) {
    // Not ExitProcess: it runs every DLL's detach code, which may wait for a lock the stuck thread
    // holds inside winmm. TerminateProcess runs nothing of the process's own.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;) {
        Sleep(INFINITE);  // TerminateProcess on the calling process does not return
    }
}

int32_t ScreenDpi() {
    // The dpi the dialog manager sizes the dialog and its font with: the real one, as the program
    // declares itself DPI aware.
    static const int32_t dpi = [] {
        const HDC screen = GetDC(nullptr);
        const int32_t logPixels = GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(nullptr, screen);
        return logPixels;
    }();
    return dpi;
}

void WakeUiThread() {
    const HWND window = g_wakeWindow.load();
    if (window == nullptr || g_wakePending.exchange(true)) {
        return;
    }
    // Posting never waits for the UI thread. It fails only when the window is gone or its queue
    // is full; then no paint waits for this wake.
    if (!PostMessageW(window, WM_QUORIN_WAKE, 0, 0)) {
        g_wakePending = false;
    }
}

bool ShowMessageBox(const std::string& title, const std::string& text) {
    // Owned by the active window (the dialog, when it has the focus), so that it is modal to it.
    return MessageBoxW(GetActiveWindow(), WidenUtf8(text).c_str(), WidenUtf8(title).c_str(),
                       MB_OK | MB_ICONEXCLAMATION) != 0;
}

// ---------------------------------------------------------------------------------------------
// The modal dialog

struct Dialog::Native {
    HWND window = nullptr;
    HDC paintDc = nullptr;  // the device context of the paint in progress, if any
    IconHandle bigIcon;
    IconHandle smallIcon;
    IconHandle dragIcon;
    // The last image shown, in a DIB section of its own, to put back where the window is uncovered.
    DcHandle frameDc;
    BitmapHandle frameBitmap;
    uint32_t* framePixels = nullptr;
    int32_t frameWidthPx = 0;
    int32_t frameHeightPx = 0;

    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

Dialog::Dialog(Application& app, const DialogTemplate& dialogTemplate)
    : m_native(std::make_unique<Native>()), m_app(app), m_template(dialogTemplate) {}

Dialog::~Dialog() = default;

int Dialog::DoModal() {
    m_ended = false;
    m_result = DIALOG_CANCEL;
    m_lastPaintIdle = false;
    // No owner: an unowned top-level window with its own taskbar button.
    const INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_template.resourceId),
                                           nullptr, Native::DialogProc, reinterpret_cast<LPARAM>(this));
    if (result == -1 || !m_ended) {
        OutputDebugLine(
            (m_app.AppName() + ": cannot open the dialog (error " + std::to_string(GetLastError()) + ")\n")
                .c_str());
        return DIALOG_FAILED;
    }
    return m_result;
}

void Dialog::EndDialog(int result) {
    if (!m_ended) {
        m_ended = true;
        m_result = result;
        // The dialog manager hides the window now and destroys it once the current message is done.
        ::EndDialog(m_native->window, result);
    }
}

void Dialog::Invalidate() {
    m_invalid = true;
    // Marking the window invalid at once after a paint that showed nothing new would make the
    // next paint follow at once, for ever: a busy loop. Such a request waits for a wake (or for
    // the window system's own paint, when the window is uncovered).
    if (m_native->window != nullptr && !m_lastPaintIdle) {
        InvalidateRect(m_native->window, nullptr, FALSE);
    }
}

PixelSize Dialog::GetClientSize() const {
    RECT client{};
    if (m_native->window == nullptr || !GetClientRect(m_native->window, &client)) {
        return DialogUnitsToPixels(m_template.clientWidthDlu, m_template.clientHeightDlu, ScreenDpi());
    }
    return {client.right - client.left, client.bottom - client.top};
}

void Dialog::SetIcon(const Icon& icon) {
    m_native->bigIcon = MakeIcon(icon, GetSystemMetrics(SM_CXICON));
    m_native->smallIcon = MakeIcon(icon, GetSystemMetrics(SM_CXSMICON));
    SendMessageW(m_native->window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_native->bigIcon.get()));
    SendMessageW(m_native->window, WM_SETICON, ICON_SMALL,
                 reinterpret_cast<LPARAM>(m_native->smallIcon.get()));
}

void Dialog::Paint() {
    // The request is taken before the handler runs, so a handler that asks for the next paint
    // keeps the paints going and one that does not lets them rest.
    PAINTSTRUCT paint{};
    m_native->paintDc = BeginPaint(m_native->window, &paint);
    m_invalid = false;
    m_lastPaintIdle = true;
    OnPaint();
    EndPaint(m_native->window, &paint);
    m_native->paintDc = nullptr;
}

Surface* Dialog::WindowSurface() {
    // The frame is drawn on the back buffer and copied into the DIB that BitBlt shows.
    return nullptr;
}

void Dialog::CopyToWindow(const Surface& image) {
    const uint32_t* rgbPixels = image.Pixels();
    const int32_t widthPx = image.Width();
    const int32_t heightPx = image.Height();
    Native& native = *m_native;
    if (native.paintDc == nullptr || widthPx <= 0 || heightPx <= 0) {
        return;
    }
    if (!native.frameBitmap || native.frameWidthPx != widthPx || native.frameHeightPx != heightPx) {
        const BITMAPINFO info = TopDownDib(widthPx, heightPx);
        void* bits = nullptr;
        native.frameDc.reset(CreateCompatibleDC(native.paintDc));
        native.frameBitmap.reset(CreateDIBSection(native.paintDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
        if (!native.frameDc || !native.frameBitmap) {
            native.frameBitmap.reset();
            return;
        }
        SelectObject(native.frameDc.get(), native.frameBitmap.get());
        native.framePixels = static_cast<uint32_t*>(bits);
        native.frameWidthPx = widthPx;
        native.frameHeightPx = heightPx;
    }
    std::memcpy(native.framePixels, rgbPixels,
                static_cast<size_t>(widthPx) * static_cast<size_t>(heightPx) * 4);
    // One copy of the whole image; the window clips what does not fit its client area.
    BitBlt(native.paintDc, 0, 0, widthPx, heightPx, native.frameDc.get(), 0, 0, SRCCOPY);
    m_lastPaintIdle = false;
}

INT_PTR CALLBACK Dialog::Native::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        Dialog& dialog = *reinterpret_cast<Dialog*>(lParam);
        dialog.m_native->window = window;
        g_wakeWindow = window;
        CentreOnWorkArea(window);
        dialog.OnInitDialog();
        dialog.Invalidate();
        return TRUE;
    }
    auto* dialog = reinterpret_cast<Dialog*>(GetWindowLongPtrW(window, DWLP_USER));
    if (dialog == nullptr) {
        return FALSE;
    }
    Native& native = *dialog->m_native;
    switch (message) {
        case WM_PAINT:
            dialog->Paint();
            return TRUE;
        case WM_ERASEBKGND:
            // Uncovered parts get the last frame back at once, as the background; our own paint
            // requests never erase.
            if (!native.frameBitmap) {
                return FALSE;
            }
            BitBlt(reinterpret_cast<HDC>(wParam), 0, 0, native.frameWidthPx, native.frameHeightPx,
                   native.frameDc.get(), 0, 0, SRCCOPY);
            SetWindowLongPtrW(window, DWLP_MSGRESULT, TRUE);
            return TRUE;
        case WM_COMMAND:
            // The dialog manager's Enter and Esc, and the close request (Alt+F4) as Esc.
            if (LOWORD(wParam) == IDOK) {
                dialog->EndDialog(DIALOG_OK);
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                dialog->EndDialog(DIALOG_CANCEL);
                return TRUE;
            }
            return FALSE;
        case WM_QUORIN_WAKE:
            // Cleared before the paint that follows, so a block stored during that paint wakes
            // the dialog again.
            g_wakePending = false;
            if (dialog->m_invalid) {
                InvalidateRect(window, nullptr, FALSE);
            }
            return TRUE;
        case WM_HELP:
            dialog->m_app.OnHelp();
            return TRUE;
        case WM_QUERYDRAGICON:
            if (const Icon* icon = dialog->OnQueryDragIcon()) {
                // One of the few messages whose result a dialog procedure returns itself.
                native.dragIcon = MakeIcon(*icon, GetSystemMetrics(SM_CXICON));
                return reinterpret_cast<INT_PTR>(native.dragIcon.get());
            }
            return FALSE;
        case WM_DESTROY:
            g_wakeWindow = nullptr;
            dialog->OnDestroy();
            return FALSE;
        case WM_NCDESTROY:
            native.window = nullptr;
            SetWindowLongPtrW(window, DWLP_USER, 0);
            return FALSE;
        default:
            return FALSE;
    }
}
