// The capture engine with the real SDL wave input. CaptureDeviceTest runs against the private
// sound server of scripts/with-sound-server, whose pipe source the test feeds with a tone;
// CaptureNoServerTest runs with no sound server at all. WaveInputTest checks the SDL wave input
// alone against the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "tests/support/tone_feeder.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto TIMEOUT = 5s;

// How long stopping, or giving up without a server, may take. ThreadSanitizer slows the sound
// libraries' set-up and tear-down several-fold and unevenly, so there the tests only check that
// the thread ends at all.
#if defined(__SANITIZE_THREAD__)
constexpr double PROMPT_MS = 4000.0;
#else
constexpr double PROMPT_MS = 500.0;
#endif

bool CaptureThreadEnded() {
    return g_captureThread == pthread_t{};
}

double MillisecondsSince(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// Clears g_captureRunning as the dialog does and returns the milliseconds until the capture
// thread has cleared its handle (a negative value when it did not within TIMEOUT).
double StopCaptureMs() {
    const auto begin = Clock::now();
    g_captureRunning = false;
    return WaitUntil(CaptureThreadEnded, TIMEOUT) ? MillisecondsSince(begin) : -1.0;
}

void StartCapture() {
    ClearLatestBlock();
    g_buffersReceived = 0;
    g_captureRunning = true;
    StartCaptureThread();
}

// True when `block` is an unbroken stretch of `signal`.
bool IsStretchOf(std::span<const int16_t> block, const std::vector<int16_t>& signal) {
    for (size_t start = 0; start + block.size() <= signal.size(); ++start) {
        if (std::equal(block.begin(), block.end(), signal.begin() + static_cast<std::ptrdiff_t>(start))) {
            return true;
        }
    }
    return false;
}

struct DeviceCase {
    const char* name;
    bool unloadSink;    // the server has no sink (SDL's own PulseAudio driver crashes then)
    bool silenceFirst;  // the source stops sending some time before the stop
};

void PrintTo(const DeviceCase& c, std::ostream* out) {
    *out << c.name;
}

class CaptureDeviceTest : public ::testing::TestWithParam<DeviceCase> {
protected:
    void SetUp() override {
        const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
        ASSERT_NE(fifo, nullptr) << "run this test through scripts/with-sound-server";
        m_fifo = fifo;
        ASSERT_EQ(g_captureThread, pthread_t{});
    }
    void TearDown() override {
        g_captureRunning = false;
        EXPECT_TRUE(WaitUntil(CaptureThreadEnded, TIMEOUT));
    }

    std::string m_fifo;
};

// A 1 kHz tone written into the source reaches the SampleBlock sample for sample, 20 blocks a
// second; stopping ends the thread promptly, even when the source has fallen silent first, and no
// block arrives after the stop.
TEST_P(CaptureDeviceTest, ToneArrivesExactlyAndStopIsPrompt) {
    if (GetParam().unloadSink) {
        ASSERT_EQ(std::system("timeout -s KILL 5 pactl unload-module module-null-sink"), 0);
    }
    const std::vector<int16_t> tone = MakeTone(1000.0, 12000, FEEDER_RATE_HZ * 20);
    ToneFeeder feeder(m_fifo, tone, 40s);
    StartCapture();

    // The first blocks may come in a burst: the FIFO held sound before recording began.
    ASSERT_TRUE(WaitUntil([] { return g_buffersReceived >= 10; }, TIMEOUT)) << "no sound arrives";
    const int32_t firstCount = g_buffersReceived;
    const auto first = Clock::now();
    std::this_thread::sleep_for(3s);
    const double blocksPerSecond = (g_buffersReceived - firstCount) / (MillisecondsSince(first) / 1000.0);
    std::cout << "blocks per second: " << blocksPerSecond << "\n";
    EXPECT_NEAR(blocksPerSecond, 20.0, 1.5);

    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(WaitUntil([] { return LatestBlockCount() > 0; }, TIMEOUT));
        std::array<int16_t, CAPTURE_BUFFER_SAMPLES> block{};
        const int32_t count = TakeLatestBlock(block);
        ClearLatestBlock();
        ASSERT_EQ(count, CAPTURE_BUFFER_SAMPLES);
        EXPECT_TRUE(IsStretchOf(block, tone)) << "block " << i << " is not the tone, sample for sample";
    }

    if (GetParam().silenceFirst) {
        feeder.Stop();
        std::this_thread::sleep_for(1s);
    }
    const double stopMs = StopCaptureMs();
    std::cout << "stop took " << stopMs << " ms\n";
    EXPECT_GE(stopMs, 0.0) << "the capture thread did not end";
    EXPECT_LT(stopMs, PROMPT_MS);
    const int32_t afterStop = g_buffersReceived;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(g_buffersReceived, afterStop) << "a block arrived after the device was closed";
}

INSTANTIATE_TEST_SUITE_P(Server, CaptureDeviceTest,
                         ::testing::Values(DeviceCase{"Sounding", false, false},
                                           DeviceCase{"SilentBeforeStop", false, true},
                                           DeviceCase{"NoSink", true, false}),
                         [](const ::testing::TestParamInfo<DeviceCase>& param) { return param.param.name; });

// The SDL wave input on its own, with a callback that keeps every buffer: the three queued
// buffers come back full, each once, in the order they were queued; after that the sound has no
// buffer to go to and is dropped.
struct WaveInputLog {
    std::atomic<int32_t> returned{0};
    std::array<WaveInBuffer*, 8> order{};
    std::atomic<int32_t> closed{0};
};
WaveInputLog g_waveInputLog;

void KeepEveryBuffer(WaveInDevice* /*device*/, WaveInMessage message, WaveInBuffer* buffer) {
    if (message == WaveInMessage::CLOSED) {
        ++g_waveInputLog.closed;
    } else if (message == WaveInMessage::DATA) {
        const int32_t index = g_waveInputLog.returned++;
        if (index < static_cast<int32_t>(g_waveInputLog.order.size())) {
            g_waveInputLog.order[static_cast<size_t>(index)] = buffer;
        }
    }
}

TEST(WaveInputTest, ReturnsEachQueuedBufferFullInQueueOrder) {
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    ASSERT_NE(fifo, nullptr) << "run this test through scripts/with-sound-server";
    ToneFeeder feeder(fifo, MakeTone(1000.0, 12000, FEEDER_RATE_HZ * 20), 40s);
    WaveInHandle device =
        WaveInOpen({.sampleRateHz = 44100, .channels = 1, .callbackSamples = 2205}, KeepEveryBuffer);
    ASSERT_NE(device, nullptr);

    std::array<std::array<std::byte, 4410>, 3> data{};
    std::array<WaveInBuffer, 3> buffers{};
    for (size_t i = 0; i < buffers.size(); ++i) {
        buffers[i] = {.data = data[i].data(), .lengthBytes = 4410};
        ASSERT_EQ(WaveInPrepareBuffer(device.get(), buffers[i]), WaveInResult::OK);
        ASSERT_EQ(WaveInAddBuffer(device.get(), buffers[i]), WaveInResult::OK);
    }
    EXPECT_EQ(WaveInAddBuffer(device.get(), buffers[0]), WaveInResult::ALREADY_QUEUED);
    ASSERT_EQ(WaveInStart(device.get()), WaveInResult::OK);

    ASSERT_TRUE(WaitUntil([] { return g_waveInputLog.returned >= 3; }, TIMEOUT));
    std::this_thread::sleep_for(300ms);  // six more blocks' worth of sound, with no buffer queued
    device.reset();
    EXPECT_EQ(g_waveInputLog.returned, 3);
    EXPECT_EQ(g_waveInputLog.closed, 1);
    for (size_t i = 0; i < buffers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_waveInputLog.order[i], &buffers[i]);
        EXPECT_EQ(buffers[i].bytesRecorded, 4410u);
        EXPECT_EQ(buffers[i].flags & (WAVE_BUFFER_DONE | WAVE_BUFFER_QUEUED), WAVE_BUFFER_DONE);
    }
}

// True when the kernel lists a sound card, which ALSA would then record from directly.
bool HasSoundCard() {
    std::ifstream cards("/proc/asound/cards");
    std::string line;
    return std::getline(cards, line) && line.find("no soundcards") == std::string::npos;
}

TEST(CaptureNoServerTest, ThreadEndsByItselfPromptly) {
    if (HasSoundCard()) {
        GTEST_SKIP() << "this machine has a sound card";
    }
    const auto begin = Clock::now();
    StartCapture();
    ASSERT_TRUE(WaitUntil(CaptureThreadEnded, TIMEOUT));
    const double endMs = MillisecondsSince(begin);
    std::cout << "capture thread ended by itself after " << endMs << " ms\n";
    EXPECT_LT(endMs, PROMPT_MS);
    EXPECT_TRUE(g_captureRunning);
    EXPECT_EQ(g_buffersReceived, 0);
    g_captureRunning = false;
}

}  // namespace
