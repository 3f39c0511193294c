// Saving what the window shows: the numbers as CSV, the three files, and the thread that writes them.

#include <cstdio>

#include "app/app.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/program.h"

namespace {

// The most "-N" suffixes tried for one stamp before the save gives up.
constexpr int32_t MAX_NAME_SUFFIX = 1000;

// The block as s16le bytes, whatever the machine's byte order.
std::vector<uint8_t> RawBytes(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (const int16_t sample : samples) {
        // Made unsigned first, so the shift works on the plain bit pattern: -2 becomes 0xFFFE and
        // is written as FE, FF.
        const auto value = static_cast<uint16_t>(sample);
        bytes.push_back(static_cast<uint8_t>(value));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
    }
    return bytes;
}

}  // namespace

// One line per column under a header. Trace and hold rows are those of the shown frame, while
// levels and frequencies are computed again from `rect`, which must therefore be the view the
// frame was drawn in.
std::string FormatFrameCsv(const ShownFrame& frame, const ViewRect& rect) {
    const auto columns = static_cast<int32_t>(frame.result.rows.size());
    std::vector<float> levels(static_cast<size_t>(columns));
    ExactColumnLevels(frame.Block(), rect, 0, levels);
    std::string csv = "column,frequency (Hz),level (V),trace (row),peak hold (row),peak\n";
    // A peak level of 0 marks no column, which leaves the last field empty throughout.
    const SpectrumPeak& peak = frame.result.peak;
    char line[128];
    for (int32_t i = 0; i < columns; ++i) {
        const auto at = static_cast<size_t>(i);
        // A column the drawn hold does not reach gets the view's height, one past its last row:
        // 200 in a view with rows 0 to 199.
        const int32_t held = at < frame.drawnHold.rows.size() ? frame.drawnHold.rows[at] : rect.Height();
        // Volts as the label takes them, level x 5.722 in double (exact: two floats' product), with
        // the nine digits that give the float level back.
        std::snprintf(line, sizeof line, "%d,%.3f,%.9g,%d,%d,%s\n", i,
                      static_cast<double>(ColumnFrequency(i, rect.Width())),
                      static_cast<double>(levels[at]) * static_cast<double>(VOLTS_PER_LEVEL),
                      frame.result.rows[at], held, peak.level > 0.0f && peak.column == i ? "peak" : "");
        csv += line;
    }
    return csv;
}

// Writes the three files under one shared stem, or leaves none of those it made, as far as they
// can be removed. Success and failure alike come back as one line of text.
std::string WriteFrameFiles(const std::string& appName, const std::string& folder, const std::string& stamp,
                            const FrameFiles& files) {
    if (folder.empty()) {
        return appName + ": cannot save: there is neither a pictures folder nor a home folder\n";
    }
    // Encoded before any file is created, so running out of memory here leaves nothing in the
    // folder.
    const std::vector<uint8_t> png = EncodePng(files.picture.data(), files.widthPx, files.heightPx);
    if (png.empty()) {
        return appName + ": cannot save: there is not enough memory to make the picture\n";
    }
    const std::vector<uint8_t> csv(files.csv.begin(), files.csv.end());
    const std::vector<uint8_t> raw = RawBytes(files.samples);
    // Holds references to the three buffers above, which must outlive the loop.
    const struct {
        const char* extension;
        const std::vector<uint8_t>& bytes;
    } parts[] = {{".png", png}, {".csv", csv}, {".raw", raw}};

    // The first try has no suffix, the next ones -2, -3 and so on. If the .png name is free but
    // the .csv name exists, the new .png is removed and all three move on to the next suffix.
    for (int32_t suffix = 1; suffix <= MAX_NAME_SUFFIX; ++suffix) {
        std::string name = std::string(PROGRAM_NAME) + "-" + stamp;
        if (suffix > 1) {
            name += '-';
            name += std::to_string(suffix);
        }
        const std::string stem = PathInFolder(folder, name);
        std::vector<std::string> made;
        bool taken = false;
        for (const auto& part : parts) {
            const std::string path = stem + part.extension;
            std::string reason;
            const NewFileResult result = WriteNewFile(path, part.bytes, &reason);
            if (result == NewFileResult::WRITTEN) {
                made.push_back(path);
                continue;
            }
            // `made` lists only files this attempt wrote, so files that were already there are not
            // deleted.
            for (const std::string& madePath : made) {
                RemoveFile(madePath);
            }
            // A real failure ends the save; only a name already in use leads to another try.
            if (result == NewFileResult::FAILED) {
                return appName + ": cannot save " + path + ": " + reason + "\n";
            }
            taken = true;
            break;
        }
        if (!taken) {
            return appName + ": saved " + stem + ".png, .csv and .raw\n";
        }
    }
    return appName + ": cannot save in " + folder + ": every name for " + PROGRAM_NAME + "-" + stamp +
           " is taken\n";
}

FrameSaver::FrameSaver(std::string appName) : m_appName(std::move(appName)) {}

// Waits until the queued saves are written. The flag is set under the lock so that the writer
// cannot miss it between testing its condition and going to sleep.
FrameSaver::~FrameSaver() {
    {
        const std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_writer.joinable()) {
        m_writer.join();
    }
}

// Queues the job and returns without waiting for the disk. The lock covers the queue but not
// `m_writer`, so calls must come from one thread at a time.
void FrameSaver::Save(std::string folder, std::string stamp, FrameFiles files) {
    {
        const std::lock_guard guard(m_lock);
        m_jobs.push_back({std::move(folder), std::move(stamp), std::move(files)});
    }
    // The thread starts with the first save; without one, the destructor has nothing to join.
    if (!m_writer.joinable()) {
        m_writer = std::thread([this] { Run(); });
    }
    m_wake.notify_one();
}

void FrameSaver::Run() {
    std::unique_lock guard(m_lock);
    while (true) {
        m_wake.wait(guard, [this] { return m_stopping || !m_jobs.empty(); });
        // Tested instead of `m_stopping`, so a stop request still lets the remaining jobs drain.
        if (m_jobs.empty()) {
            return;  // stopping, with every save written
        }
        // Moved out of the queue so that the files can be written with the lock released, and Save
        // can add jobs meanwhile.
        const Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        guard.unlock();
        OutputDebugLine(WriteFrameFiles(m_appName, job.folder, job.stamp, job.files).c_str());
        guard.lock();
    }
}
