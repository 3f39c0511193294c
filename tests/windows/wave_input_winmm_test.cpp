// The capture engine with the real winmm wave input, under Wine, whose PulseAudio driver serves
// waveIn device 0 from the private sound server of scripts/with-sound-server; quorin_feed_tone
// feeds its pipe source with a 1 kHz tone of amplitude 12 000 while the tests run.
// CaptureNoServerTest runs with no sound server: Wine then falls back to ALSA, which lists no
// device. No real Windows machine was used for these tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <span>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "tests/support/capture_run.h"
#include "tests/support/tone_feeder.h"
#include "tests/support/wave_input_log.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto TIMEOUT = 10s;
constexpr double PROMPT_MS = 500.0;
// The tone quorin_feed_tone writes (see this test's registration).
constexpr double TONE_HZ = 1000.0;
constexpr int16_t TONE_AMPLITUDE = 12000;


class CaptureDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(g_captureThread, pthread_t{}); }
    void TearDown() override {
        g_captureRunning = false;
        EXPECT_TRUE(WaitUntil(CaptureThreadEnded, TIMEOUT));
    }
};

// The tone reaches the SampleBlock sample for sample, 20 blocks a second; the stop is prompt, no
// block arrives after it, and the device opens again afterwards: the close really closed it.
TEST_F(CaptureDeviceTest, ToneArrivesExactlyAndStopIsPromptAndTheDeviceOpensAgain) {
    const std::vector<int16_t> tone = MakeTone(TONE_HZ, TONE_AMPLITUDE, CAPTURE_BUFFER_SAMPLES + 4410);
    for (const int run : {1, 2}) {
        SCOPED_TRACE(run);
        StartCapture();
        const std::optional<double> blocksPerSecond = SteadyBlocksPerSecond(2s, TIMEOUT);
        ASSERT_TRUE(blocksPerSecond) << "no sound arrives";
        EXPECT_NEAR(*blocksPerSecond, 20.0, 1.5);

        for (int i = 0; i < 5; ++i) {
            ClearLatestBlock();
            ASSERT_TRUE(WaitUntil([] { return LatestBlockCount() > 0; }, TIMEOUT));
            std::array<int16_t, CAPTURE_BUFFER_SAMPLES> block{};
            ASSERT_EQ(TakeLatestBlock(block), CAPTURE_BUFFER_SAMPLES);
            EXPECT_TRUE(IsStretchOf(block, tone, 4410))
                << "block " << i << " is not the tone, sample for sample";
        }

        const double stopMs = StopCaptureMs(TIMEOUT);
        std::cout << "stop took " << stopMs << " ms\n";
        EXPECT_GE(stopMs, 0.0) << "the capture thread did not end";
        EXPECT_LT(stopMs, PROMPT_MS);
        const int32_t afterStop = g_buffersReceived;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(g_buffersReceived, afterStop) << "a block arrived after the device was closed";
    }
}

// The winmm wave input on its own, with a callback that keeps every buffer: the three queued
// buffers come back full, each once, in the order they were queued; then the sound has no buffer
// to go to. Closing with nothing queued reports the close once.
TEST(WaveInputTest, ReturnsEachQueuedBufferFullInQueueOrder) {
    std::string failure;
    WaveInHandle device =
        WaveInOpen({.sampleRateHz = 44100, .channels = 1, .callbackSamples = 2205}, KeepEveryBuffer, failure);
    ASSERT_NE(device, nullptr);

    std::array<std::array<std::byte, 4410>, 3> data{};
    std::array<WaveInBuffer, 3> buffers{};
    for (size_t i = 0; i < buffers.size(); ++i) {
        buffers[i] = {.data = data[i].data(), .lengthBytes = 4410};
        EXPECT_EQ(WaveInAddBuffer(device.get(), buffers[i]), WaveInResult::BAD_BUFFER) << "not prepared yet";
        ASSERT_EQ(WaveInPrepareBuffer(device.get(), buffers[i]), WaveInResult::OK);
        ASSERT_EQ(WaveInAddBuffer(device.get(), buffers[i]), WaveInResult::OK);
    }
    ExpectQueuedBuffersBackFullInOrder(device, buffers, TIMEOUT);
}

// Closing while buffers are queued takes them back without a callback: the callback would give
// them back to a closing device.
TEST(WaveInputTest, CloseWithBuffersQueuedReturnsNoneOfThem) {
    g_waveInputLog.returned = 0;
    g_waveInputLog.closed = 0;
    std::string failure;
    WaveInHandle device =
        WaveInOpen({.sampleRateHz = 44100, .channels = 1, .callbackSamples = 2205}, KeepEveryBuffer, failure);
    ASSERT_NE(device, nullptr);
    // Longer than the test waits: none of them fills before the close.
    std::vector<std::byte> data(44100 * 2 * 10);
    std::array<WaveInBuffer, 2> buffers{};
    for (size_t i = 0; i < buffers.size(); ++i) {
        buffers[i] = {.data = data.data() + i * data.size() / 2,
                      .lengthBytes = static_cast<uint32_t>(data.size() / 2)};
        ASSERT_EQ(WaveInPrepareBuffer(device.get(), buffers[i]), WaveInResult::OK);
        ASSERT_EQ(WaveInAddBuffer(device.get(), buffers[i]), WaveInResult::OK);
    }
    ASSERT_EQ(WaveInStart(device.get()), WaveInResult::OK);
    std::this_thread::sleep_for(300ms);
    const auto begin = Clock::now();
    device.reset();
    EXPECT_LT(MillisecondsSince(begin), PROMPT_MS);
    EXPECT_EQ(g_waveInputLog.returned, 0);
    EXPECT_EQ(g_waveInputLog.closed, 1);
    for (const WaveInBuffer& buffer : buffers) {
        EXPECT_EQ(buffer.flags & WAVE_BUFFER_QUEUED, 0u);
    }
}

// No sound server: no waveIn device; the capture thread goes on trying once a second, and still
// ends promptly when capture stops.
TEST(CaptureNoServerTest, ThreadKeepsTryingAndStopsPromptly) {
    ASSERT_NO_FATAL_FAILURE(ExpectCaptureKeepsTryingAndStopsPromptly(2500ms, PROMPT_MS, TIMEOUT));
}

}  // namespace
