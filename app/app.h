// The application shell: the application object and its main dialog. The dialog starts capture
// when it opens, repaints without pause while it is open, drawing a frame whenever a block
// waits, and stops capture before it goes. Everything here runs on the UI thread; before it, the
// command line is answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "display/display.h"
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
// Saving what the window shows

// The contents of one save's three files, ready to write.
struct FrameFiles {
    int32_t widthPx = 0;
    int32_t heightPx = 0;
    std::vector<uint32_t> picture;  // the client area, row-major 0x00RRGGBB: the .png
    std::string csv;                // FormatFrameCsv: the .csv
    std::vector<int16_t> samples;   // the frame's block: the .raw, s16le
};

// UI thread: the numbers of `frame` in `rect` as CSV text, for a spreadsheet: a header line naming
// the columns and units, then one line per view column: the column, its frequency in hertz, the
// block's exact level there in volts (every column's exact sums, ExactColumnLevels), the rows of
// the trace and of the peak-hold trace as the frame shows them, and "peak" on the peak's column.
std::string FormatFrameCsv(const ShownFrame& frame, const ViewRect& rect);

// Any thread: writes `files` into `folder` as NAME-STAMP.png, .csv and .raw, NAME the program's,
// with "-2", "-3" ... after the stamp while any of the three names is taken; each file is made new,
// so nothing is ever replaced, and on a failure those made are removed again. Returns the line to
// report: the files saved, or why none was (each starting with `appName`, ending with a newline).
std::string WriteFrameFiles(const std::string& appName, const std::string& folder, const std::string& stamp,
                            const FrameFiles& files);

// Writes saves on a thread of its own, so that no frame waits for the disk. Each save's line goes
// to the diagnostic output (stderr; the debugger's output on Windows).
class FrameSaver {
public:
    explicit FrameSaver(std::string appName);
    // Waits for the saves handed over to be written.
    ~FrameSaver();
    FrameSaver(const FrameSaver&) = delete;
    FrameSaver& operator=(const FrameSaver&) = delete;

    // UI thread: hands `files` over to be written as WriteFrameFiles writes them, and returns.
    void Save(std::string folder, std::string stamp, FrameFiles files);

private:
    struct Job {
        std::string folder;
        std::string stamp;
        FrameFiles files;
    };

    void Run();

    std::string m_appName;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;  // guarded by m_lock, as is m_stopping
    bool m_stopping = false;
    std::thread m_writer;  // started with the first save
};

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

// The keys of the main dialog besides the dialog manager's Esc, Enter, Alt+F4 and F1, and what
// they do; --help and the manual page list the same.
constexpr uint32_t FREEZE_KEY = KEY_SPACE;          // freezes the picture; again: resumes
constexpr uint32_t CLEAR_HOLD_KEY = KEY_BACKSPACE;  // clears the peak-hold trace
constexpr uint32_t SAVE_KEY = 'S';                  // with Ctrl: saves the picture, numbers and block
constexpr uint32_t COPY_KEY = 'C';                  // with Ctrl: copies the numbers to the clipboard

class CZelDlg : public Dialog {
public:
    // Draws the application icon once, at every size.
    explicit CZelDlg(Application& app);

protected:
    // Sets the icon, raises g_captureRunning and only then starts the capture thread.
    bool OnInitDialog() override;

    // Makes the peak-hold trace on the first paint; draws a frame when a block waits and marks
    // it drawn (while frozen the block is passed over), clearing the peak hold first when that was
    // asked for; draws the shown frame again when the pointer or the freeze changed it; asks for
    // the next paint.
    void OnPaint() override;

    // Space freezes and resumes, Backspace clears the peak hold, Ctrl+S saves, Ctrl+C copies.
    void OnKeyDown(uint32_t key, uint32_t modifiers) override;

    // The readout follows the pointer over the view once it has moved there, and goes when it
    // leaves.
    void OnMouseMove(int32_t xPx, int32_t yPx) override;
    void OnMouseLeave() override;

    // A double-click in the view clears the peak hold, as Backspace does.
    void OnLButtonDblClk(int32_t xPx, int32_t yPx) override;

    // The application icon.
    const Icon* OnQueryDragIcon() override;

    // Stops capture, waiting at most CAPTURE_STOP_LIMIT_MS for the capture thread to end.
    void OnDestroy() override;

private:
    // The view: the client area.
    ViewRect View() const;
    // Sets the column under the pointer (none: not over the view); a change is drawn at the next
    // paint.
    void SetPointerColumn(std::optional<int32_t> column);
    // Ctrl+S: the shown frame's picture (as the window shows it), numbers and block, handed to
    // m_saver. Ctrl+C: the same numbers to the clipboard. Each says on the diagnostic output when
    // there is nothing to save yet or the clipboard would not take it.
    void SaveShownFrame();
    void CopyShownFrame();

    Icon m_hIcon;
    std::optional<PeakHoldTrace> m_peakHold;  // made by the first paint, kept until the end
    // A point of the client area, pixels.
    struct PixelPoint {
        int32_t x = 0;
        int32_t y = 0;
        bool operator==(const PixelPoint&) const = default;
    };

    FrameOverlay m_overlay;                      // the pointer's column and the freeze
    std::optional<PixelPoint> m_pointerArrival;  // where the pointer was first told of since it came in
    bool m_overlayChanged = false;               // the shown frame is to be drawn again under m_overlay
    bool m_clearHold = false;                    // the next frame drawn starts the peak hold afresh
    const std::string m_appName;  // what the program's lines on the diagnostic output start with
    FrameSaver m_saver;
};
