#include "tests/support/tone_feeder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

ToneFeeder::ToneFeeder(std::string fifoPath, std::vector<int16_t> signal,
                       std::chrono::milliseconds maxRunTime)
    : m_fifoPath(std::move(fifoPath)), m_signal(std::move(signal)), m_maxRunTime(maxRunTime) {
    m_thread = std::thread([this] { Run(); });
}

ToneFeeder::~ToneFeeder() {
    Stop();
}

void ToneFeeder::Stop() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

namespace {

// The FIFO's write end; closed when the feeder stops.
class FifoWriter {
public:
    ~FifoWriter() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    // Opens `path` without waiting for a reader; true when open. Feeder thread.
    bool Open(const std::string& path) {
        if (m_fd < 0) {
            m_fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
        return m_fd >= 0;
    }
    // Writes all of `bytes` or nothing; true when written. Feeder thread.
    bool WriteWhole(std::span<const std::byte> bytes) {
        // Below PIPE_BUF a non-blocking write to a FIFO is all or nothing, so the stream never
        // loses half a sample or half a chunk.
        static_assert(sizeof(int16_t) * FEEDER_CHUNK_SAMPLES <= PIPE_BUF);
        if (write(m_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
            return true;
        }
        if (errno == EPIPE) {
            // The server that read the FIFO is gone; a new one makes a new FIFO at the same path.
            close(m_fd);
            m_fd = -1;
        }
        return false;
    }

private:
    int m_fd = -1;
};

}  // namespace

void ToneFeeder::Run() {
    using Clock = std::chrono::steady_clock;
    constexpr auto TICK = std::chrono::milliseconds(10);
    const auto end = Clock::now() + m_maxRunTime;

    // A write to a FIFO whose reader has gone raises SIGPIPE in the writing thread, which would end
    // the test program: blocked here, the write fails with EPIPE instead.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    FifoWriter fifo;
    bool open = false;
    size_t position = 0;  // next signal sample; advances only by chunks that were written
    std::array<int16_t, FEEDER_CHUNK_SAMPLES> chunk{};
    // Absolute deadlines keep the average rate exact however late a single wake-up is.
    for (auto next = Clock::now(); !m_stop && next < end; next += TICK) {
        std::this_thread::sleep_until(next);
        if (!fifo.Open(m_fifoPath)) {
            open = false;
            continue;
        }
        if (!open) {
            // The feeder keeps a lead over the source: it writes the first chunks at once, then one
            // a tick. PipeWire's pipe source takes a whole graph cycle from the FIFO at a time
            // (2 048 samples) and makes the cycle silent when the FIFO holds less, so a feeder that
            // merely kept pace would leave a silent cycle in the recording each time it woke late.
            open = true;
            next -= FEEDER_LEAD_CHUNKS * TICK;
        }
        const size_t start = std::min(position, m_signal.size());
        const size_t fromSignal = std::min(chunk.size(), m_signal.size() - start);
        const auto silence =
            std::copy_n(m_signal.begin() + static_cast<std::ptrdiff_t>(start), fromSignal, chunk.begin());
        std::fill(silence, chunk.end(), int16_t{0});
        if (fifo.WriteWhole(std::as_bytes(std::span(chunk)))) {
            position += fromSignal;
            m_signalSamplesWritten += static_cast<int64_t>(fromSignal);
        } else {
            ++m_chunksDropped;
        }
    }
}
