#include "app/app.h"

#include "capture/capture.h"
#include "display/display.h"
#include "res/resource.h"

namespace {

constexpr DialogTemplate MAIN_DIALOG{MAIN_DIALOG_CAPTION, MAIN_DIALOG_WIDTH_DLU, MAIN_DIALOG_HEIGHT_DLU,
                                     IDD_QUORIN_DIALOG};

Icon LoadAppIcon() {
    Icon icon;
    for (const int32_t sizePx : APP_ICON_SIZES_PX) {
        icon.push_back({sizePx, DrawAppIcon(sizePx)});
    }
    return icon;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The application

int CZelApp::InitInstance() {
    const int status = [this] {
        CZelDlg dialog(*this);
        return dialog.DoModal() == DIALOG_FAILED ? 1 : 0;
    }();
    if (g_captureThread) {
        // The capture thread is held inside a sound library, with the device and the buffers in
        // use. Returning would shut the libraries down and destroy both under it; the process ends
        // here instead, the thread with it, and the system reclaims what they held.
        EndProcessNow(status);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// The main dialog

CZelDlg::CZelDlg(Application& app) : Dialog(app, MAIN_DIALOG), m_hIcon(LoadAppIcon()) {}

bool CZelDlg::OnInitDialog() {
    Dialog::OnInitDialog();
    SetIcon(m_hIcon);
    // Raised first: a capture thread that found it clear would end at once.
    g_captureRunning = true;
    StartCaptureThread();
    return true;
}

void CZelDlg::OnPaint() {
    PaintDC paintDC(*this);
    const PixelSize client = GetClientSize();
    const ViewRect rect{0, 0, client.widthPx, client.heightPx};
    if (!m_peakHold) {
        m_peakHold = MakePeakHoldTrace(rect);
    }
    if (LatestBlockCount() > 0) {
        DrawSpectrumFrame(paintDC, rect, *m_peakHold);
        ClearLatestBlock();
    }
    Invalidate();
}

const Icon* CZelDlg::OnQueryDragIcon() {
    return &m_hIcon;
}

void CZelDlg::OnDestroy() {
    // A thread that has not ended by then is left inside the sound library that holds it; the
    // application ends the process around it (InitInstance).
    StopCaptureThread(CAPTURE_STOP_LIMIT_MS);
    Dialog::OnDestroy();
}
