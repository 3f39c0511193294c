// The application shell: the application object and its main dialog. The dialog starts capture
// when it opens, repaints without pause while it is open, drawing a frame whenever a block
// waits, and stops capture before it goes. Everything here runs on the UI thread; before it, the
// command line is answered.
#pragma once

#include <chrono>
#include <optional>

#include "analysis/analysis.h"
#include "platform/application.h"

// ---------------------------------------------------------------------------------------------
// Data types

// How long the closing dialog waits at most for the capture thread to end. Woken from its wait, the
// thread closes the device in a few milliseconds (two ALSA periods at most); one still running after
// this is held inside a sound library (a connect to a hung server, a close), which may not return
// for tens of seconds, and is left there.
constexpr std::chrono::milliseconds CAPTURE_STOP_LIMIT_MS{100};

// ---------------------------------------------------------------------------------------------
// The command line

// Main thread, first of all: answers the arguments `argv[1..argc)`. With none it returns nothing,
// and the program runs (it takes no settings). --help prints the usage and --version
// "quorin VERSION" on stdout, and any other argument, or a second one, gets one line on stderr;
// then it returns the exit status to end with: 0, 1 when stdout could not be written, or 2.
// Opens no window and touches no sound system.
std::optional<int> AnswerCommandLine(int argc, const char* const* argv);

// ---------------------------------------------------------------------------------------------
// The application

class CZelApp : public Application {
protected:
    // Runs the main dialog; returns the exit status: 0, or 1 when its window could not open. When
    // the capture thread is still inside a sound library then, it ends the process itself with that
    // status (EndProcessNow): the libraries' exit code and the destructors of what the thread uses
    // must not run under it.
    int InitInstance() override;
};

// ---------------------------------------------------------------------------------------------
// The main dialog: no controls, its whole client area is the spectrum view

class CZelDlg : public Dialog {
public:
    // Draws the application icon once, at every size.
    explicit CZelDlg(Application& app);

protected:
    // Sets the icon, raises g_captureRunning and only then starts the capture thread.
    bool OnInitDialog() override;

    // Makes the peak-hold trace on the first paint; draws a frame when a block waits and marks
    // it drawn; asks for the next paint.
    void OnPaint() override;

    // The application icon.
    const Icon* OnQueryDragIcon() override;

    // Stops capture, waiting at most CAPTURE_STOP_LIMIT_MS for the capture thread to end.
    void OnDestroy() override;

private:
    Icon m_hIcon;
    std::optional<PeakHoldTrace> m_peakHold;  // made by the first paint, kept until the end
};
