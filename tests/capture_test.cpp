// The capture engine against the fake wave input: what is stored, what is given back, the
// hand-over under load, the thread's start and stop, and that the callback never allocates.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "platform/debug_output.h"
#include "tests/fake_wave_input.h"
#include "tests/support/debug_output_capture.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr auto TIMEOUT = 5s;

bool WaitForCaptureThreadEnd(std::chrono::milliseconds timeout) {
    return WaitUntil([] { return g_captureThread == pthread_t{}; }, timeout);
}

struct TakenBlock {
    int32_t count = 0;
    std::array<int16_t, CAPTURE_BUFFER_SAMPLES> samples{};

    // True when the first `count` samples all equal `value`.
    bool AllEqual(int16_t value) const {
        return std::all_of(samples.begin(), samples.begin() + count,
                           [value](int16_t s) { return s == value; });
    }
};

// Takes the waiting block and, when there was one, marks it drawn, as a paint does.
TakenBlock TakeAndClear() {
    TakenBlock block;
    block.count = TakeLatestBlock(block.samples);
    if (block.count > 0) {
        ClearLatestBlock();
    }
    return block;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(g_captureThread, pthread_t{}) << "a capture thread of an earlier test is still running";
        FakeWaveInReset(Options());
        ClearLatestBlock();
        g_buffersReceived = 0;
    }

    void TearDown() override {
        g_captureRunning = false;
        EXPECT_TRUE(WaitForCaptureThreadEnd(TIMEOUT));
    }

    virtual FakeWaveInOptions Options() const { return {}; }

    // Starts capture as the dialog does and waits until the device records.
    void StartCapture() {
        g_captureRunning = true;
        StartCaptureThread();
        ASSERT_NE(g_captureThread, pthread_t{});
        ASSERT_TRUE(FakeWaveInWaitStarted(TIMEOUT));
        ASSERT_EQ(FakeWaveInQueuedCount(), CAPTURE_BUFFER_COUNT);
    }

    void Deliver(const FakeDelivery& delivery) {
        FakeWaveInPost(delivery);
        ASSERT_TRUE(FakeWaveInWaitDelivered(TIMEOUT));
    }
};

TEST_F(CaptureTest, StoresWholeSamplesOfEachReturnedBufferAndGivesItBack) {
    struct Case {
        uint32_t bytesRecorded;
        int32_t expectedCount;
    };
    const Case cases[] = {
        {4410, 2205},
        {4409, 2204},  // the odd last byte is half a sample
        {2, 1},
        {1, 0},
        {4410 + 100, 2205},  // a device reporting more than the buffer holds cannot overrun the block
    };
    StartCapture();
    int32_t expectedReceived = 0;
    int16_t value = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytesRecorded);
        ++value;
        Deliver({.bytesRecorded = c.bytesRecorded, .sampleValue = value});
        EXPECT_EQ(g_buffersReceived, ++expectedReceived);
        EXPECT_EQ(FakeWaveInQueuedCount(), CAPTURE_BUFFER_COUNT);
        const TakenBlock block = TakeAndClear();
        EXPECT_EQ(block.count, c.expectedCount);
        EXPECT_TRUE(block.AllEqual(value));
    }
}

TEST_F(CaptureTest, IgnoresOtherMessagesAndBuffersNotDone) {
    struct Case {
        const char* name;
        FakeDelivery delivery;
    };
    const Case cases[] = {
        {"not a data message", {.message = WaveInMessage::OPENED, .bytesRecorded = 4410, .sampleValue = 7}},
        {"data without the done flag", {.bytesRecorded = 4410, .flags = 0, .sampleValue = 7}},
    };
    StartCapture();
    int32_t expectedQueued = CAPTURE_BUFFER_COUNT;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Deliver(c.delivery);
        EXPECT_EQ(LatestBlockCount(), 0);
        EXPECT_EQ(g_buffersReceived, 0);
        EXPECT_EQ(FakeWaveInQueuedCount(), --expectedQueued) << "the buffer was given back";
    }
}

TEST_F(CaptureTest, SecondBlockBeforeTheDisplayTookTheFirstReplacesItAndBothCount) {
    StartCapture();
    Deliver({.bytesRecorded = 4410, .sampleValue = 1});
    Deliver({.bytesRecorded = 4410, .sampleValue = 2});
    EXPECT_EQ(g_buffersReceived, 2);
    const TakenBlock block = TakeAndClear();
    EXPECT_EQ(block.count, 2205);
    EXPECT_TRUE(block.AllEqual(2));
    EXPECT_EQ(LatestBlockCount(), 0);
}

TEST_F(CaptureTest, BuffersCirculateInQueueOrderAndSoundWithoutABufferIsDropped) {
    StartCapture();
    // Three returns that are not done keep their buffers: the queue empties and the next
    // delivery finds no buffer to fill.
    for (int i = 0; i < CAPTURE_BUFFER_COUNT; ++i) {
        Deliver({.bytesRecorded = 4410, .flags = 0});
    }
    EXPECT_EQ(FakeWaveInQueuedCount(), 0);
    Deliver({.bytesRecorded = 4410, .sampleValue = 5});
    EXPECT_EQ(FakeWaveInDropped(), 1);
    EXPECT_EQ(g_buffersReceived, 0);
}

// Every block carries its own sequence number in every sample and a sample count derived from
// it; a second thread plays the display, taking and clearing as fast as it can while the blocks
// arrive. A taken copy that mixes two blocks, or whose count belongs to another block, fails.
TEST_F(CaptureTest, EveryTakenBlockIsOneWholeBlock) {
    constexpr int16_t BURST = 50;
    constexpr int16_t BLOCKS = 400 * BURST;
    const auto samplesOf = [](int16_t sequence) { return 1 + sequence % CAPTURE_BUFFER_SAMPLES; };
    StartCapture();

    std::atomic<bool> allDelivered{false};
    std::atomic<int32_t> taken{0};
    int32_t torn = 0;
    int32_t outOfOrder = 0;
    std::thread display([&] {
        int16_t lastSequence = 0;
        while (!allDelivered) {
            const TakenBlock block = TakeAndClear();
            if (block.count == 0) {
                continue;
            }
            const int16_t sequence = block.samples[0];
            torn += block.count != samplesOf(sequence) || !block.AllEqual(sequence) ? 1 : 0;
            outOfOrder += sequence <= lastSequence ? 1 : 0;
            lastSequence = sequence;
            ++taken;
        }
    });
    for (int16_t burstStart = 1; burstStart <= BLOCKS; burstStart += BURST) {
        const int32_t takenBefore = taken;
        for (int16_t sequence = burstStart; sequence < burstStart + BURST; ++sequence) {
            FakeWaveInPost(
                {.bytesRecorded = static_cast<uint32_t>(2 * samplesOf(sequence)), .sampleValue = sequence});
        }
        // The display takes at least one block of every burst, however busy the machine.
        EXPECT_TRUE(WaitUntil([&] { return taken > takenBefore; }, TIMEOUT));
    }
    EXPECT_TRUE(FakeWaveInWaitDelivered(TIMEOUT));
    allDelivered = true;
    display.join();

    EXPECT_EQ(g_buffersReceived, BLOCKS);
    EXPECT_GE(taken, BLOCKS / BURST);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(outOfOrder, 0) << "blocks reach the display in order, each at most once";
    EXPECT_EQ(FakeWaveInCallbackAllocations(), 0);
}

TEST_F(CaptureTest, CallbackNeverAllocates) {
    StartCapture();
    for (int16_t i = 0; i < 200; ++i) {
        FakeWaveInPost({.bytesRecorded = 4410, .sampleValue = i});
    }
    ASSERT_TRUE(FakeWaveInWaitDelivered(TIMEOUT));
    ASSERT_EQ(g_buffersReceived, 200);
    EXPECT_EQ(FakeWaveInCallbackAllocations(), 0);
}

TEST_F(CaptureTest, StoppingEndsTheThreadWithinAboutOneWait) {
    StartCapture();
    Deliver({.bytesRecorded = 4410, .sampleValue = 3});
    g_captureRunning = false;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForCaptureThreadEnd(TIMEOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(FakeWaveInQueuedCount(), 0) << "the device is closed";
    FakeWaveInPost({.bytesRecorded = 4410, .sampleValue = 4});
    EXPECT_FALSE(FakeWaveInWaitDelivered(200ms)) << "nothing is delivered once the device is closed";
    EXPECT_EQ(g_buffersReceived, 1);
}

// While it lives, a thread this thread creates runs at once, before this thread's next step: both
// are kept on one processor and new threads get a higher real-time priority. Needs the right to
// use real-time scheduling; `active` says whether it was granted. The sanitizers start threads
// with their own attributes, so there new threads are not forced ahead. Windows has no default
// attributes for new threads: there the order is never forced.
#ifdef _WIN32
struct NewThreadsRunFirst {
    bool active = false;
};
#else
class NewThreadsRunFirst {
public:
    NewThreadsRunFirst() {
        pthread_getaffinity_np(pthread_self(), sizeof(m_oldAffinity), &m_oldAffinity);
        pthread_getschedparam(pthread_self(), &m_oldPolicy, &m_oldParam);
        cpu_set_t oneProcessor;
        CPU_ZERO(&oneProcessor);
        CPU_SET(sched_getcpu(), &oneProcessor);
        const sched_param creator{.sched_priority = 10};
        const sched_param created{.sched_priority = 20};
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attributes, SCHED_FIFO);
        pthread_attr_setschedparam(&attributes, &created);
        active = pthread_setaffinity_np(pthread_self(), sizeof(oneProcessor), &oneProcessor) == 0 &&
                 pthread_setschedparam(pthread_self(), SCHED_FIFO, &creator) == 0 &&
                 pthread_setattr_default_np(&attributes) == 0;
        pthread_attr_destroy(&attributes);
    }
    ~NewThreadsRunFirst() {
        pthread_attr_t defaults;
        pthread_attr_init(&defaults);
        pthread_setattr_default_np(&defaults);
        pthread_attr_destroy(&defaults);
        pthread_setschedparam(pthread_self(), m_oldPolicy, &m_oldParam);
        pthread_setaffinity_np(pthread_self(), sizeof(m_oldAffinity), &m_oldAffinity);
    }
    NewThreadsRunFirst(const NewThreadsRunFirst&) = delete;
    NewThreadsRunFirst& operator=(const NewThreadsRunFirst&) = delete;

    bool active = false;

private:
    cpu_set_t m_oldAffinity{};
    int m_oldPolicy = SCHED_OTHER;
    sched_param m_oldParam{};
};
#endif

// A thread that ends at once (capture was stopped before it began) clears its handle, even when
// it ended before StartCaptureThread could store the handle.
TEST_F(CaptureTest, AThreadThatEndsAtOnceClearsItsHandle) {
    g_captureRunning = false;
    for (const bool newThreadRunsFirst : {false, true}) {
        SCOPED_TRACE(newThreadRunsFirst ? "the new thread runs to its end first" : "normal scheduling");
        std::optional<NewThreadsRunFirst> order;
        if (newThreadRunsFirst) {
            order.emplace();
            if (!order->active) {
                RecordProperty("forced_order", "real-time scheduling not permitted");
            }
        }
        for (int i = 0; i < 50; ++i) {
            StartCaptureThread();
            ASSERT_TRUE(WaitForCaptureThreadEnd(TIMEOUT)) << "attempt " << i;
        }
    }
    EXPECT_EQ(FakeWaveInOpenCount(), 0);
}

// The lines the capture thread wrote, each without the program's name before it.
std::vector<std::string> NewsLines(const std::string& output) {
    std::vector<std::string> lines;
    const std::string prefix = ProgramFileName() + ": ";
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line.starts_with(prefix) ? line.substr(prefix.size()) : "(unnamed) " + line);
    }
    return lines;
}

// How long the capture thread may take to try again after a failure or a loss: its second of
// waiting, its 100 ms looks, and a busy machine.
constexpr auto RETRY_LIMIT = 2500ms;

struct FailingDevice {
    const char* name;
    FakeWaveInOptions options;
    const char* line;  // the one line while it fails
};

void PrintTo(const FailingDevice& device, std::ostream* out) {
    *out << device.name;
}

class CaptureRetryTest : public CaptureTest, public ::testing::WithParamInterface<FailingDevice> {};

// With no device to open (or one that does not start), capture tries again once a second, says
// so in one line and then nothing while it fails; once the device opens and a block comes, one
// line says that capture started.
TEST_P(CaptureRetryTest, TriesOnceASecondQuietlyAndSaysOnceWhenCaptureStarts) {
    FakeWaveInSetOptions(GetParam().options);
    StartCapturingDebugOutput();
    g_captureRunning = true;
    StartCaptureThread();
    std::this_thread::sleep_for(3500ms);
    const int32_t tries = FakeWaveInOpenCount();
    EXPECT_GE(tries, 3);
    EXPECT_LE(tries, 5);
    EXPECT_EQ(g_buffersReceived, 0);

    FakeWaveInSetOptions({});
    const auto allowed = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([] { return FakeWaveInQueuedCount() == CAPTURE_BUFFER_COUNT; }, RETRY_LIMIT))
        << "capture did not start once the device opened";
    std::cout << "capture started "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - allowed).count()
              << " ms after the device could open\n";
    Deliver({.bytesRecorded = 4410, .sampleValue = 5});
    EXPECT_TRUE(WaitUntil([] { return NewsLines(DebugOutputSoFar()).size() >= 2; }, TIMEOUT))
        << "capture never said that it started";
    std::this_thread::sleep_for(300ms);  // three more of the thread's looks, for a line too many
    g_captureRunning = false;
    EXPECT_TRUE(WaitForCaptureThreadEnd(TIMEOUT));
    EXPECT_EQ(NewsLines(StopCapturingDebugOutput()),
              (std::vector<std::string>{GetParam().line, "sound input found"}));
    EXPECT_EQ(g_buffersReceived, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, CaptureRetryTest,
    ::testing::Values(
        FailingDevice{"NoDevice",
                      {.openFails = true},
                      "no sound input: the fake has no device; trying again every second"},
        FailingDevice{"StartFails",
                      {.startFails = true},
                      "no sound input: the input did not start; trying again every second"}),
    [](const ::testing::TestParamInfo<FailingDevice>& param) { return param.param.name; });

// A device lost while recording delivers nothing more; capture says so once, opens anew once a
// second, and says once that it is back with the first block that follows. One lost before it
// ever delivered had nothing to lose: it is told as an input that is not there yet.
TEST_F(CaptureTest, ALostDeviceIsToldOnceAndReplacedOnceASecond) {
    struct Case {
        const char* name;
        bool recordedFirst;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"recording", true,
         {"sound input lost (the fake was unplugged); trying again every second", "sound input is back"}},
        {"before the first block", false,
         {"no sound input yet: the fake was unplugged; trying again every second", "sound input found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWaveInReset({});
        g_buffersReceived = 0;
        StartCapturingDebugOutput();
        StartCapture();
        if (c.recordedFirst) {
            Deliver({.bytesRecorded = 4410, .sampleValue = 1});
            std::this_thread::sleep_for(200ms);  // the thread sees the block
        }
        const int32_t received = g_buffersReceived;
        FakeWaveInLose("the fake was unplugged");
        // Sound that would still come from the lost device is neither stored nor counted.
        FakeWaveInPost({.bytesRecorded = 4410, .sampleValue = 2});
        ASSERT_TRUE(WaitUntil([] { return FakeWaveInOpenCount() >= 2; }, RETRY_LIMIT)) << "no new open";
        EXPECT_EQ(g_buffersReceived, received);
        ASSERT_TRUE(WaitUntil([] { return FakeWaveInQueuedCount() == CAPTURE_BUFFER_COUNT; }, TIMEOUT));
        Deliver({.bytesRecorded = 4410, .sampleValue = 3});
        EXPECT_EQ(g_buffersReceived, received + 1);
        EXPECT_TRUE(TakeAndClear().AllEqual(3));
        EXPECT_TRUE(
            WaitUntil([&] { return NewsLines(DebugOutputSoFar()).size() >= c.lines.size(); }, TIMEOUT))
            << "capture never said that it was back";
        std::this_thread::sleep_for(300ms);  // three more of the thread's looks, for a line too many
        g_captureRunning = false;
        ASSERT_TRUE(WaitForCaptureThreadEnd(TIMEOUT));
        EXPECT_EQ(NewsLines(StopCapturingDebugOutput()), c.lines);
    }
}

// The callback itself, driven by the fake without a capture thread: a returned buffer goes back
// to the device only while capture is to go on.
TEST(CaptureCallbackTest, GivesBuffersBackOnlyWhileCaptureRuns) {
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running);
        FakeWaveInReset({});
        std::string failure;
        WaveInHandle device = WaveInOpen({}, OnCaptureBlock, failure);
        ASSERT_NE(device, nullptr);
        std::array<std::byte, CAPTURE_BUFFER_BYTES> data{};
        WaveInBuffer buffer{.data = data.data(), .lengthBytes = CAPTURE_BUFFER_BYTES};
        ASSERT_EQ(WaveInPrepareBuffer(device.get(), buffer), WaveInResult::OK);
        ASSERT_EQ(WaveInAddBuffer(device.get(), buffer), WaveInResult::OK);
        ASSERT_EQ(WaveInStart(device.get()), WaveInResult::OK);
        g_captureRunning = running;
        FakeWaveInPost({.bytesRecorded = 4410, .sampleValue = 9});
        ASSERT_TRUE(FakeWaveInWaitDelivered(TIMEOUT));
        EXPECT_EQ(FakeWaveInQueuedCount(), running ? 1 : 0);
        EXPECT_EQ(LatestBlockCount(), 2205) << "the block is stored either way";
        ClearLatestBlock();
    }
    g_captureRunning = false;
}

}  // namespace
