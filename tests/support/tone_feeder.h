// Test support: feeds the private sound server's pipe source (scripts/with-sound-server exports its
// path as QUORIN_SOURCE_FIFO) with a chosen signal in real time.
//
//   ToneFeeder feeder(std::getenv("QUORIN_SOURCE_FIFO"), MakeTone(1000.0, 8000, 44100 * 3),
//                     std::chrono::seconds(20));
//   ... run the program or the capture under test ...
//   feeder.Stop();  // or let the destructor stop it
//
// The pipe source neither paces itself nor drains the FIFO while no recording stream is connected,
// so the feeder writes 441 samples (882 bytes) every 10 ms on a thread of its own, 200 ms ahead of
// real time, opens the FIFO non-blocking and drops a chunk that does not fit whole. The signal advances only by the chunks
// that were written, so whatever a recorder reads is an unbroken stretch of the signal. After the
// signal it writes silence until stopped; it stops by itself after `maxRunTime`, so a test can
// never hang in write(). When the server dies it drops chunks until a new server has made the FIFO
// again, and then feeds that one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

constexpr int32_t FEEDER_RATE_HZ = 44100;
constexpr int32_t FEEDER_CHUNK_SAMPLES = FEEDER_RATE_HZ / 100;  // 10 ms of mono 16-bit samples
constexpr int32_t FEEDER_LEAD_CHUNKS = 20;  // how far the feeder writes ahead of real time: 200 ms

// `sampleCount` samples of round(amplitude * sin(2 pi frequencyHz n / 44 100)), n from 0. Any thread.
std::vector<int16_t> MakeTone(double frequencyHz, int16_t amplitude, int32_t sampleCount);

class ToneFeeder {
public:
    // Starts feeding `fifoPath` with `signal`, then silence, for at most `maxRunTime`. Test thread.
    ToneFeeder(std::string fifoPath, std::vector<int16_t> signal, std::chrono::milliseconds maxRunTime);
    // Stops feeding and closes the FIFO. Test thread.
    ~ToneFeeder();

    ToneFeeder(const ToneFeeder&) = delete;
    ToneFeeder& operator=(const ToneFeeder&) = delete;

    // Stops feeding within 10 ms and returns when the FIFO is closed; safe to call again. Test thread.
    void Stop();

    // Signal samples written so far (silence not counted). Any thread.
    int64_t SignalSamplesWritten() const { return m_signalSamplesWritten.load(); }
    // Chunks (signal or silence) that did not fit and were dropped. Any thread.
    int64_t ChunksDropped() const { return m_chunksDropped.load(); }

private:
    void Run();

    std::string m_fifoPath;
    std::vector<int16_t> m_signal;
    std::chrono::milliseconds m_maxRunTime;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_signalSamplesWritten{0};
    std::atomic<int64_t> m_chunksDropped{0};
    std::thread m_thread;
};
