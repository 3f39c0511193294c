// The parts of the application layer that are the same on every window system.

#include "platform/application.h"

#include "platform/debug_output.h"

namespace {

constexpr char HELP_FAILED_TEXT[] = "Failed to launch help.";

}  // namespace

void Application::OnHelp() {
    if (!ShowMessageBox(AppName(), HELP_FAILED_TEXT)) {
        OutputDebugLine((AppName() + ": " + HELP_FAILED_TEXT + "\n").c_str());
    }
}

int32_t PaintDC::Dpi() const {
    return ScreenDpi();
}

Surface* PaintDC::WindowSurface() {
    return m_dialog.WindowSurface();
}

void PaintDC::CopyFromSurface(const Surface& surface) {
    m_dialog.CopyToWindow(surface);
}
