#include "app/app.h"

#include "capture/capture.h"
#include "display/display.h"
#include "platform/debug_output.h"
#include "platform/files.h"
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

CZelDlg::CZelDlg(Application& app)
    : Dialog(app, MAIN_DIALOG), m_hIcon(LoadAppIcon()), m_appName(app.AppName()), m_saver(m_appName) {}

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
    const ViewRect rect = View();
    if (!m_peakHold) {
        m_peakHold = MakePeakHoldTrace(rect);
    }
    if (LatestBlockCount() > 0) {
        if (m_clearHold && !m_overlay.frozen) {
            // As at the start: the frame draws no held trace, and its rows become the held ones.
            std::fill(m_peakHold->rows.begin(), m_peakHold->rows.end(), rect.Height());
            m_clearHold = false;
        }
        DrawSpectrumFrame(paintDC, rect, *m_peakHold, m_overlay);
        ClearLatestBlock();
        // A new frame shows the overlay as it is now.
        m_overlayChanged = m_overlayChanged && m_overlay.frozen;
    }
    if (m_overlayChanged) {
        RedrawShownFrame(paintDC, rect, m_overlay);
        m_overlayChanged = false;
    }
    Invalidate();
}

void CZelDlg::OnKeyDown(uint32_t key, uint32_t modifiers) {
    const bool plain = (modifiers & (KEY_MODIFIER_CONTROL | KEY_MODIFIER_ALT)) == 0;
    const bool control = (modifiers & (KEY_MODIFIER_CONTROL | KEY_MODIFIER_ALT)) == KEY_MODIFIER_CONTROL;
    if (key == FREEZE_KEY && plain) {
        m_overlay.frozen = !m_overlay.frozen;
        m_overlayChanged = true;
        Invalidate();
    } else if (key == CLEAR_HOLD_KEY && plain) {
        m_clearHold = true;
    } else if (key == SAVE_KEY && control) {
        SaveShownFrame();
    } else if (key == COPY_KEY && control) {
        CopyShownFrame();
    }
}

void CZelDlg::OnMouseMove(int32_t xPx, int32_t yPx) {
    // A window that opens under a resting pointer is told where the pointer is: that is no move,
    // and shows no readout. It shows once the pointer moves from where it came in.
    const PixelPoint point{xPx, yPx};
    if (!m_pointerArrival) {
        m_pointerArrival = point;
        return;
    }
    if (!m_overlay.pointerColumn && *m_pointerArrival == point) {
        return;
    }
    const ViewRect rect = View();
    const bool overView = xPx >= 0 && xPx < rect.Width() && yPx >= 0 && yPx < rect.Height();
    SetPointerColumn(overView ? std::optional<int32_t>(xPx) : std::nullopt);
}

void CZelDlg::OnMouseLeave() {
    m_pointerArrival.reset();
    SetPointerColumn(std::nullopt);
}

void CZelDlg::OnLButtonDblClk(int32_t /*xPx*/, int32_t /*yPx*/) {
    m_clearHold = true;
}

ViewRect CZelDlg::View() const {
    const PixelSize client = GetClientSize();
    return {0, 0, client.widthPx, client.heightPx};
}

void CZelDlg::SetPointerColumn(std::optional<int32_t> column) {
    if (m_overlay.pointerColumn != column) {
        m_overlay.pointerColumn = column;
        m_overlayChanged = true;
        Invalidate();
    }
}

void CZelDlg::SaveShownFrame() {
    const ViewRect rect = View();
    const Surface* picture = DrawShownFrame(rect, m_overlay);
    if (picture == nullptr) {
        OutputDebugLine((m_appName + ": nothing to save yet: no frame has been drawn\n").c_str());
        return;
    }
    // The stamp is the key's moment; the rest of the work, the picture's encoding and the writes,
    // is the saver thread's.
    const ShownFrame& shown = GetShownFrame();
    FrameFiles files;
    files.widthPx = picture->Width();
    files.heightPx = picture->Height();
    files.picture.assign(picture->Pixels(), picture->Pixels() + static_cast<size_t>(files.widthPx) *
                                                                    static_cast<size_t>(files.heightPx));
    files.csv = FormatFrameCsv(shown, rect);
    files.samples.assign(shown.Block().begin(), shown.Block().end());
    m_saver.Save(PicturesFolder(), LocalTimeStamp(), std::move(files));
}

void CZelDlg::CopyShownFrame() {
    const ShownFrame& shown = GetShownFrame();
    if (shown.count <= 0) {
        OutputDebugLine((m_appName + ": nothing to copy yet: no frame has been drawn\n").c_str());
        return;
    }
    if (!CopyToClipboard(FormatFrameCsv(shown, View()))) {
        OutputDebugLine((m_appName + ": the clipboard would not take the frame's numbers\n").c_str());
    }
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
