// The capture engine with the real wave input. CaptureDeviceTest, WaveInputTest and the
// CaptureServer tests run against the private sound server of scripts/with-sound-server, whose
// pipe source the test feeds with a tone: PulseAudio, PipeWire through pipewire-pulse
// (QUORIN_SOUND=pulseaudio) or PipeWire through its own API (chosen by itself); CaptureNoServerTest
// runs with no sound server at all, and CaptureAlsaFallbackTest with no sound server but an ALSA
// capture device of its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "tests/support/proc_stats.h"
#include "tests/support/capture_run.h"
#include "tests/support/thread_malloc_count.h"
#include "tests/support/tone_feeder.h"
#include "tests/support/wave_input_log.h"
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

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// True where the test records through PipeWire's own API: on a private PipeWire, unless
// QUORIN_SOUND forces the PulseAudio protocol.
bool RecordsNatively() {
    return Environment("QUORIN_SOUND_SERVER_KIND") == "pipewire" && Environment("QUORIN_SOUND") != "pulseaudio";
}

// The back end's thread that hands the sound over, and the one that talks to the server (the
// same thread for libpulse).
std::string AudioThreadName() {
    return RecordsNatively() ? "wave-in-pw-data" : "wave-in-pulse";
}
std::string ServerThreadName() {
    return RecordsNatively() ? "wave-in-pw" : "wave-in-pulse";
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
    const std::optional<double> blocksPerSecond = SteadyBlocksPerSecond(3s, TIMEOUT);
    ASSERT_TRUE(blocksPerSecond) << "no sound arrives";
    EXPECT_NEAR(*blocksPerSecond, 20.0, 1.5);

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
    const double stopMs = StopCaptureMs(TIMEOUT);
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
TEST(WaveInputTest, ReturnsEachQueuedBufferFullInQueueOrder) {
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    ASSERT_NE(fifo, nullptr) << "run this test through scripts/with-sound-server";
    ToneFeeder feeder(fifo, MakeTone(1000.0, 12000, FEEDER_RATE_HZ * 20), 40s);
    std::string failure;
    WaveInHandle device =
        WaveInOpen({.sampleRateHz = 44100, .channels = 1, .callbackSamples = 2205}, KeepEveryBuffer, failure);
    ASSERT_NE(device, nullptr);

    std::array<std::array<std::byte, 4410>, 3> data{};
    std::array<WaveInBuffer, 3> buffers{};
    for (size_t i = 0; i < buffers.size(); ++i) {
        buffers[i] = {.data = data[i].data(), .lengthBytes = 4410};
        ASSERT_EQ(WaveInPrepareBuffer(device.get(), buffers[i]), WaveInResult::OK);
        ASSERT_EQ(WaveInAddBuffer(device.get(), buffers[i]), WaveInResult::OK);
    }
    ExpectQueuedBuffersBackFullInOrder(device, buffers, TIMEOUT);
}

// True when the kernel lists a sound card, which ALSA would then record from directly.
bool HasSoundCard() {
    std::ifstream cards("/proc/asound/cards");
    std::string line;
    return std::getline(cards, line) && line.find("no soundcards") == std::string::npos;
}

// Standard error of this process, caught in a file from construction until destruction, when
// what was caught is written through to the real standard error.
class StderrCatcher {
public:
    StderrCatcher() : m_file(std::tmpfile()), m_saved(dup(STDERR_FILENO)) {
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~StderrCatcher() {
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        std::cerr << Text();
        std::fclose(m_file);
    }
    StderrCatcher(const StderrCatcher&) = delete;
    StderrCatcher& operator=(const StderrCatcher&) = delete;

    std::string Text() const {
        std::string text;
        std::array<char, 4096> chunk{};
        for (off_t offset = 0;;) {
            const ssize_t got = pread(fileno(m_file), chunk.data(), chunk.size(), offset);
            if (got <= 0) {
                return text;
            }
            text.append(chunk.data(), static_cast<size_t>(got));
            offset += got;
        }
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream text(Text());
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    FILE* m_file;
    int m_saved;
};

// The line the capture engine writes when no input opens: what was tried, and that it goes on.
std::string NoInputLine(const std::string& why) {
    return std::string(program_invocation_short_name) + ": no sound input: " + why + "; trying again every second";
}

// What the chooser tried when nothing answers: every back end, or the one QUORIN_SOUND forces.
std::string NothingAnswers() {
    return Environment("QUORIN_SOUND") == "pulseaudio"
               ? "no PulseAudio server answered"
               : "no PipeWire daemon answered, no PulseAudio server answered and ALSA lists no capture device";
}

TEST(CaptureNoServerTest, ThreadKeepsTryingQuietlyAfterOneLineAndStopsPromptly) {
    if (HasSoundCard()) {
        GTEST_SKIP() << "this machine has a sound card";
    }
    // An ALSA configuration with no device at all, as on a machine without a sound card or an
    // ALSA plugin for a sound server.
    const std::string config = testing::TempDir() + "quorin-no-alsa-device.conf";
    std::ofstream(config) << "# nothing\n";
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    StderrCatcher stderrCatcher;
    ASSERT_NO_FATAL_FAILURE(ExpectCaptureKeepsTryingAndStopsPromptly(3500ms, PROMPT_MS, TIMEOUT));
    EXPECT_EQ(stderrCatcher.Lines(), std::vector<std::string>{NoInputLine(NothingAnswers())});
}

// A signal that never repeats, so that a block holding two stretches of it spliced together can
// never pass for one unbroken stretch (a pure tone repeats, and the feeder drops whole periods): a
// sine sweeping from 300 Hz up by 50 Hz a second.
std::vector<int16_t> MakeSweep(int32_t sampleCount) {
    std::vector<int16_t> sweep(static_cast<size_t>(sampleCount));
    for (size_t n = 0; n < sweep.size(); ++n) {
        const double seconds = static_cast<double>(n) / FEEDER_RATE_HZ;
        const double cycles = 300.0 * seconds + 25.0 * seconds * seconds;
        sweep[n] = static_cast<int16_t>(std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * cycles)));
    }
    return sweep;
}

// Every block a wave input returns, in order (up to CAPACITY), and when it came, with every
// buffer given back.
struct BlockLog {
    static constexpr int32_t CAPACITY = 600;
    std::vector<std::array<int16_t, CAPTURE_BUFFER_SAMPLES>> blocks =
        std::vector<std::array<int16_t, CAPTURE_BUFFER_SAMPLES>>(CAPACITY);
    std::vector<Clock::time_point> times = std::vector<Clock::time_point>(CAPACITY);
    std::atomic<int32_t> count{0};
};
BlockLog g_blockLog;

void LogAndGiveBack(WaveInDevice* device, WaveInMessage message, WaveInBuffer* buffer) {
    if (message != WaveInMessage::DATA) {
        return;
    }
    const int32_t index = g_blockLog.count.load();
    if (index < BlockLog::CAPACITY && buffer->bytesRecorded == CAPTURE_BUFFER_BYTES) {
        std::memcpy(g_blockLog.blocks[static_cast<size_t>(index)].data(), buffer->data, CAPTURE_BUFFER_BYTES);
        g_blockLog.times[static_cast<size_t>(index)] = Clock::now();
        g_blockLog.count = index + 1;
    }
    WaveInAddBuffer(device, *buffer);
}

// The wave input opened and started as the engine does it, logging into g_blockLog.
class LoggedCapture {
public:
    LoggedCapture() {
        g_blockLog.count = 0;
        std::string failure;
        m_device = WaveInOpen(
            {.sampleRateHz = CAPTURE_RATE_HZ, .channels = 1, .callbackSamples = CAPTURE_BUFFER_SAMPLES / 5},
            LogAndGiveBack, failure);
        for (size_t i = 0; i < m_buffers.size() && m_device != nullptr; ++i) {
            m_buffers[i] = {.data = m_data[i].data(), .lengthBytes = CAPTURE_BUFFER_BYTES};
            WaveInPrepareBuffer(m_device.get(), m_buffers[i]);
            WaveInAddBuffer(m_device.get(), m_buffers[i]);
        }
        m_started = m_device != nullptr && WaveInStart(m_device.get()) == WaveInResult::OK;
    }

    bool Started() const { return m_started; }
    // Closes the device; milliseconds it took.
    double CloseMs() {
        const auto begin = Clock::now();
        m_device.reset();
        return MillisecondsSince(begin);
    }

private:
    std::array<std::array<std::byte, CAPTURE_BUFFER_BYTES>, CAPTURE_BUFFER_COUNT> m_data{};
    std::array<WaveInBuffer, CAPTURE_BUFFER_COUNT> m_buffers{};
    WaveInHandle m_device;
    bool m_started = false;
};

// Logged blocks [first, last) that are not an unbroken stretch of `signal` (starting at one of its
// first `startsToTry` samples). The first block of a stream, `streamStarts`, may begin with
// silence: PipeWire starts a stream with some.
int32_t BrokenBlocks(const std::vector<int16_t>& signal, int32_t first, int32_t last,
                     std::initializer_list<int32_t> streamStarts, size_t startsToTry = SIZE_MAX) {
    int32_t broken = 0;
    for (int32_t i = first; i < last; ++i) {
        std::span<const int16_t> block = g_blockLog.blocks[static_cast<size_t>(i)];
        if (std::find(streamStarts.begin(), streamStarts.end(), i) != streamStarts.end()) {
            block = block.subspan(static_cast<size_t>(
                std::find_if(block.begin(), block.end(), [](int16_t s) { return s != 0; }) - block.begin()));
        }
        broken += IsStretchOf(block, signal, startsToTry) ? 0 : 1;
    }
    return broken;
}

// Makes ALSA's default device one of the test's own: ALSA's file plug-in over its null device,
// which records `input` (written to NAME.raw in the test's folder) and writes what it plays to
// `output`.
void UseAlsaFileDevice(const std::string& name, const std::vector<int16_t>& input, const std::string& output) {
    const std::string samples = testing::TempDir() + name + ".raw";
    std::ofstream(samples, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 2));
    const std::string config = testing::TempDir() + name + ".conf";
    std::ofstream(config) << "pcm.!default {\n"
                             "    type file\n"
                             "    slave.pcm \"quorin_null\"\n"
                             "    file \""
                          << output << "\"\n    infile \"" << samples
                          << "\"\n"
                             "    format \"raw\"\n"
                             "    hint { show on description \"quorin test capture\" }\n"
                             "}\n"
                             "pcm.quorin_null { type null }\n";
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
}

// Records through ALSA, whose first capture device is one of the test's own that reads a file
// (unpaced: ALSA's null device keeps no time, so the blocks come at once), and checks that the
// blocks are the file's and that no sound server's back end opened.
void ExpectBlocksFromAnAlsaFile() {
    const std::vector<int16_t> sweep = MakeSweep(CAPTURE_BUFFER_SAMPLES * 8);
    UseAlsaFileDevice("quorin-alsa-file", sweep, "/dev/null");

    LoggedCapture capture;
    ASSERT_TRUE(capture.Started());
    ASSERT_TRUE(WaitUntil([] { return g_blockLog.count >= 4; }, TIMEOUT));
    EXPECT_TRUE(OwnThreadFolder("wave-in-pulse").empty() && OwnThreadFolder("wave-in-pw").empty())
        << "a sound server answered";
    const double closeMs = capture.CloseMs();
    EXPECT_LT(closeMs, PROMPT_MS);
    // The file holds 8 blocks; the first 4 are its start, in order.
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(std::equal(g_blockLog.blocks[static_cast<size_t>(i)].begin(),
                               g_blockLog.blocks[static_cast<size_t>(i)].end(),
                               sweep.begin() + static_cast<std::ptrdiff_t>(i) * CAPTURE_BUFFER_SAMPLES));
    }
}

// With no sound server, the first capture device ALSA lists records.
TEST(CaptureAlsaFallbackTest, BlocksArriveThroughAlsaWhenNoServerAnswers) {
    ExpectBlocksFromAnAlsaFile();
}

// QUORIN_SOUND names the one back end that is tried, whatever else would answer (each test is a
// process of its own with QUORIN_SOUND set: the chooser reads it once).
TEST(CaptureChoiceTest, AChosenPipeWireIsTheOnlyBackEndTried) {
    ASSERT_EQ(Environment("QUORIN_SOUND"), "pipewire");
    ASSERT_EQ(Environment("QUORIN_SOUND_SERVER_KIND"), "pulseaudio") << "run under a private PulseAudio";
    std::string failure;
    WaveInHandle device = WaveInOpen(
        {.sampleRateHz = CAPTURE_RATE_HZ, .channels = 1, .callbackSamples = CAPTURE_BUFFER_SAMPLES / 5},
        KeepEveryBuffer, failure);
    EXPECT_EQ(device, nullptr) << "something besides PipeWire was tried";
    EXPECT_EQ(failure, "no PipeWire daemon answered");
}

TEST(CaptureChoiceTest, AChosenAlsaRecordsThoughASoundServerAnswers) {
    ASSERT_EQ(Environment("QUORIN_SOUND"), "alsa");
    ASSERT_FALSE(Environment("QUORIN_SOUND_SERVER_KIND").empty()) << "run under a private sound server";
    ExpectBlocksFromAnAlsaFile();
}

TEST(CaptureChoiceTest, AChoiceOfNoBackEndIsSaidOnceAndTheUsualOneIsTaken) {
    ASSERT_EQ(Environment("QUORIN_SOUND"), "jack");
    ASSERT_EQ(Environment("QUORIN_SOUND_SERVER_KIND"), "pipewire") << "run under a private PipeWire";
    StderrCatcher stderrCatcher;
    ToneFeeder feeder(Environment("QUORIN_SOURCE_FIFO"), MakeTone(1000.0, 12000, FEEDER_RATE_HZ * 20), 40s);
    LoggedCapture capture;
    ASSERT_TRUE(capture.Started());
    EXPECT_TRUE(WaitUntil([] { return g_blockLog.count >= 2; }, TIMEOUT)) << "no sound arrives";
    EXPECT_FALSE(OwnThreadFolder("wave-in-pw").empty()) << "PipeWire's own protocol was not chosen";
    EXPECT_LT(capture.CloseMs(), PROMPT_MS);
    EXPECT_EQ(stderrCatcher.Lines(),
              std::vector<std::string>{std::string(program_invocation_short_name) +
                                       ": QUORIN_SOUND=jack is none of pipewire, pulseaudio and alsa: ignored"});
}

// An ALSA device that fails while recording (a read error ALSA cannot recover from) is a loss
// like any other: one line, nothing more stored or counted (SDL goes on calling back with
// silence), a new open once a second, and one line when capture is back. The device is ALSA's
// file plug-in, whose output is a FIFO the test reads: when the test stops reading, ALSA's write
// fails and so does the read that caused it; it opens again once the test reads again.
TEST(CaptureAlsaFallbackTest, AReadErrorIsALossToldOnceAndCaptureComesBack) {
    const std::vector<int16_t> sweep = MakeSweep(CAPTURE_BUFFER_SAMPLES * 8);
    const std::string fifo = testing::TempDir() + "quorin-alsa-output.fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UseAlsaFileDevice("quorin-alsa-failing", sweep, fifo);

    // The FIFO's reader: drains it until told to stop, then closes it.
    struct Reader {
        explicit Reader(const std::string& path)
            : thread([this, path] {
                  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                  std::array<char, 65536> chunk{};
                  while (!stop && read(fd, chunk.data(), chunk.size()) > 0) {
                  }
                  close(fd);
              }) {}
        ~Reader() {
            stop = true;
            thread.join();
        }
        std::atomic<bool> stop{false};
        std::thread thread;
    };

    StderrCatcher stderrCatcher;
    std::optional<Reader> reader(std::in_place, fifo);
    StartCapture();
    ASSERT_TRUE(WaitUntil([] { return g_buffersReceived >= 20; }, TIMEOUT)) << "no sound arrives";
    reader.reset();  // the next write of ALSA's fails: EPIPE
    ASSERT_TRUE(WaitUntil([&] { return !stderrCatcher.Lines().empty(); }, TIMEOUT)) << "no loss was told";
    std::this_thread::sleep_for(300ms);
    const int32_t atLoss = g_buffersReceived;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(g_buffersReceived, atLoss) << "blocks were counted from a device that failed";
    const std::vector<std::string> lost = stderrCatcher.Lines();
    const std::string lostLine = std::string(program_invocation_short_name) + ": sound input lost (";
    const auto lossLine = std::find_if(lost.begin(), lost.end(),
                                       [&](const std::string& line) { return line.starts_with(lostLine); });
    ASSERT_NE(lossLine, lost.end()) << "no loss line";
    EXPECT_TRUE(lossLine->ends_with("); trying again every second")) << *lossLine;

    reader.emplace(fifo);  // the new open's output can be opened again
    ASSERT_TRUE(WaitUntil([&] { return g_buffersReceived > atLoss; }, TIMEOUT)) << "capture did not come back";
    std::this_thread::sleep_for(300ms);
    const std::vector<std::string> lines = stderrCatcher.Lines();
    // ALSA writes a line of its own about the failed write; quorin's are these two.
    std::vector<std::string> ours;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(ours), [](const std::string& line) {
        return line.starts_with(std::string(program_invocation_short_name) + ": ");
    });
    EXPECT_EQ(ours, (std::vector<std::string>{*lossLine, std::string(program_invocation_short_name) +
                                                             ": sound input is back"}));
    EXPECT_LT(StopCaptureMs(TIMEOUT), PROMPT_MS);
}

// ALSA's default device may be a sound server's plug-in whatever the server does (pipewire-alsa
// makes it so, and so may a user's configuration): with no server answering at our own connect,
// the chooser does not record through that plug-in, and says why. Here the plug-in names the
// private server, which would answer.
TEST(CaptureAlsaFallbackTest, NeverRecordsThroughASoundServersPlugIn) {
    const char* server = std::getenv("PULSE_SERVER");
    ASSERT_NE(server, nullptr) << "run this test through scripts/with-sound-server";
    const std::string config = testing::TempDir() + "quorin-alsa-plugin.conf";
    std::ofstream(config) << "pcm.!default {\n"
                             "    type pulse\n"
                             "    server \""
                          << server
                          << "\"\n"
                             "    hint { show on description \"quorin test plug-in\" }\n"
                             "}\n";
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/quorin-no-server.sock", 1);
    setenv("PIPEWIRE_REMOTE", "/nonexistent/quorin-no-pipewire", 1);
    std::string failure;
    WaveInHandle device = WaveInOpen(
        {.sampleRateHz = CAPTURE_RATE_HZ, .channels = 1, .callbackSamples = CAPTURE_BUFFER_SAMPLES / 5},
        KeepEveryBuffer, failure);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(failure,
              "no PipeWire daemon answered, no PulseAudio server answered and ALSA's only capture device, "
              "\"quorin test plug-in\", is a sound server's plug-in");
}

// The sound server's back end wakes its thread about once a block (20 a second), whether the
// server cuts the sound into 10 ms packets (PulseAudio) or not (PipeWire), and not at all while
// nothing arrives.
TEST(WaveInputTest, ServerThreadWakesAboutOnceABlockAndNeverWhileTheSourceStalls) {
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    ASSERT_NE(fifo, nullptr) << "run this test through scripts/with-sound-server";
    ToneFeeder feeder(fifo, MakeTone(1000.0, 12000, FEEDER_RATE_HZ * 30), 60s);
    StartCapture();
    ASSERT_TRUE(WaitUntil([] { return g_buffersReceived >= 10; }, TIMEOUT)) << "no sound arrives";
    const std::filesystem::path thread = OwnThreadFolder(AudioThreadName());
    ASSERT_FALSE(thread.empty()) << "capture does not go through the expected back end (no thread "
                                 << AudioThreadName() << ")";

    const int32_t blocksBefore = g_buffersReceived;
    const int64_t switchesBefore = WakeUps(thread);
    const double runBefore = RunSeconds(thread);
    // Watched every millisecond: a block must arrive on its own, never hard on the heels of the
    // one before, or the display (woken by the first) finds the second in its place and one of
    // the two is never drawn.
    int32_t doubles = 0;
    int32_t seen = g_buffersReceived;
    auto lastLook = std::chrono::steady_clock::now();
    for (const auto end = lastLook + 5s; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
        const auto now = std::chrono::steady_clock::now();
        const int32_t count = g_buffersReceived;
        // A look that came late (the test thread was not running) proves nothing.
        if (count - seen >= 2 && now - lastLook < 10ms) {
            ++doubles;
        }
        seen = count;
        lastLook = now;
    }
    const int32_t blocks = g_buffersReceived - blocksBefore;
    const double wakeUpsPerSecond = static_cast<double>(WakeUps(thread) - switchesBefore) / 5.0;
    const double cpuMsPerBlock = (RunSeconds(thread) - runBefore) * 1000.0 / std::max(blocks, 1);
    std::cout << "sounding: " << blocks << " blocks in 5 s, " << wakeUpsPerSecond << " wake-ups a second, "
              << cpuMsPerBlock << " ms CPU per block on the capture thread, " << doubles
              << " blocks hard on the heels of the one before\n";
    EXPECT_NEAR(blocks, 100, 8);
    EXPECT_LT(wakeUpsPerSecond, 40.0);
    // The source itself (a FIFO fed by a thread of this busy machine) may now and then hand two
    // blocks over together; a wake-up schedule that drifts does it every few blocks.
    EXPECT_LE(doubles, 2) << "blocks that arrived together with the one before";

    // PulseAudio's pipe source then sends nothing; PipeWire's goes on sending silence. Either way
    // the thread wakes only for what arrives: never more than once a block, and not at all when
    // nothing does.
    feeder.Stop();
    std::this_thread::sleep_for(500ms);
    const int64_t stalledBefore = WakeUps(thread);
    const int32_t stalledBlocksBefore = g_buffersReceived;
    std::this_thread::sleep_for(3s);
    const int64_t stalledWakeUps = WakeUps(thread) - stalledBefore;
    const int32_t stalledBlocks = g_buffersReceived - stalledBlocksBefore;
    std::cout << "stalled: " << stalledWakeUps << " wake-ups and " << stalledBlocks << " blocks in 3 s\n";
    EXPECT_LE(stalledWakeUps, stalledBlocks * 1.2 + 1);
    EXPECT_GE(StopCaptureMs(TIMEOUT), 0.0);
}

// PipeWire's data thread runs no code of quorin's but the process callback, which fills the
// queued buffers and hands them over: in steady running it allocates nothing, for nothing
// allocates on the way from the graph to the hand-over.
TEST(WaveInputTest, TheAudioThreadAllocatesNothing) {
    if (!ThreadMallocCountWorks()) {
        GTEST_SKIP() << "the sanitizer's runtime stands in for malloc";
    }
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    ASSERT_NE(fifo, nullptr) << "run this test through scripts/with-sound-server";
    ToneFeeder feeder(fifo, MakeTone(1000.0, 12000, FEEDER_RATE_HZ * 20), 40s);
    StartCapture();
    ASSERT_TRUE(WaitUntil([] { return g_buffersReceived >= 10; }, TIMEOUT)) << "no sound arrives";
    const std::filesystem::path thread = OwnThreadFolder(AudioThreadName());
    ASSERT_FALSE(thread.empty()) << "no thread " << AudioThreadName();

    const int32_t blocksBefore = g_buffersReceived;
    WatchThreadMallocs(static_cast<pid_t>(std::stol(thread.filename().string())));
    std::this_thread::sleep_for(2s);
    const int64_t allocations = WatchedThreadMallocs();
    WatchThreadMallocs(0);
    const int32_t blocks = g_buffersReceived - blocksBefore;
    std::cout << allocations << " allocations on the audio thread in " << blocks << " blocks\n";
    EXPECT_GE(blocks, 30);
    EXPECT_EQ(allocations, 0);
    EXPECT_GE(StopCaptureMs(TIMEOUT), 0.0);
}

class CaptureServerLossTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
        const char* control = std::getenv("QUORIN_SOUND_SERVER_CONTROL");
        ASSERT_TRUE(fifo != nullptr && control != nullptr)
            << "run this test through scripts/with-sound-server";
        m_fifo = fifo;
        m_control = control;
    }
    // Kills the server the test records from as a crash would (the PipeWire daemon where the test
    // records through PipeWire's own API, else the one that serves the PulseAudio protocol), or
    // starts it again; true when that worked.
    bool Server(const std::string& action) const {
        const std::string verb = action == "kill" && RecordsNatively() ? "kill-pipewire" : action;
        return std::system((m_control + " " + verb).c_str()) == 0;
    }

    std::string m_fifo;
    std::string m_control;
};

// Blocks the capture engine hands to the display, taken as they come (as a paint would) until
// `count` were taken or `timeout` passed. The first block after `firstOfStream` blocks were
// received may start with silence, which is left out: PipeWire starts a stream with some.
std::vector<std::vector<int16_t>> TakeBlocks(int32_t count, std::chrono::milliseconds timeout) {
    std::vector<std::vector<int16_t>> blocks;
    const auto end = Clock::now() + timeout;
    while (static_cast<int32_t>(blocks.size()) < count && Clock::now() < end) {
        std::array<int16_t, CAPTURE_BUFFER_SAMPLES> block{};
        const int32_t taken = TakeLatestBlock(block);
        if (taken > 0) {
            ClearLatestBlock();
            blocks.emplace_back(block.begin(), block.begin() + taken);
        }
        std::this_thread::sleep_for(1ms);
    }
    return blocks;
}

// Taken blocks that are not an unbroken stretch of `signal`; the first may begin with silence.
int32_t BrokenTakenBlocks(const std::vector<std::vector<int16_t>>& blocks, const std::vector<int16_t>& signal) {
    int32_t broken = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::span<const int16_t> block = blocks[i];
        if (i == 0) {
            block = block.subspan(static_cast<size_t>(
                std::find_if(block.begin(), block.end(), [](int16_t s) { return s != 0; }) - block.begin()));
        }
        broken += IsStretchOf(block, signal) ? 0 : 1;
    }
    return broken;
}

// The server dies while capturing: one line says so, nothing is counted, the process stays idle;
// the server comes back on the same socket: capture resumes by itself within 2 s with one more
// line, and every block is an unbroken stretch of what was fed, on both sides of the gap.
TEST_F(CaptureServerLossTest, LossIsReportedOnceAndCaptureComesBackWithinTwoSeconds) {
    const std::vector<int16_t> sweep = MakeSweep(FEEDER_RATE_HZ * 20);
    ToneFeeder feeder(m_fifo, sweep, 60s);
    StartCapture();
    const std::vector<std::vector<int16_t>> before = TakeBlocks(10, TIMEOUT);
    ASSERT_EQ(before.size(), 10u) << "no sound arrives";
    EXPECT_EQ(BrokenTakenBlocks(before, sweep), 0);

    StderrCatcher stderrCatcher;
    ASSERT_TRUE(Server("kill"));
    std::this_thread::sleep_for(200ms);
    const int32_t blocksAtLoss = g_buffersReceived;
    const double processRunBefore = RunSeconds("/proc/self");
    std::this_thread::sleep_for(3s);
    const double processCpuMs = (RunSeconds("/proc/self") - processRunBefore) * 1000.0;
    std::cout << "while the server is gone: " << processCpuMs << " ms CPU in 3 s for the whole process\n";
    EXPECT_EQ(g_buffersReceived, blocksAtLoss) << "blocks arrived with no server";
    EXPECT_LT(processCpuMs, 150.0);
    EXPECT_TRUE(OwnThreadFolder(ServerThreadName()).empty()) << "the lost device was not let go";
    const std::vector<std::string> lossLines = stderrCatcher.Lines();
    ASSERT_EQ(lossLines.size(), 1u);
    EXPECT_TRUE(lossLines[0].starts_with(std::string(program_invocation_short_name) + ": sound input lost ("))
        << lossLines[0];
    EXPECT_TRUE(lossLines[0].ends_with("); trying again every second")) << lossLines[0];

    ClearLatestBlock();
    ASSERT_TRUE(Server("start"));
    const auto back = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return g_buffersReceived > blocksAtLoss; }, TIMEOUT))
        << "capture did not resume";
    const double resumeMs = MillisecondsSince(back);
    std::cout << "capture resumed " << resumeMs << " ms after the server answered again\n";
    EXPECT_LT(resumeMs, 2000.0);
    const std::vector<std::vector<int16_t>> after = TakeBlocks(20, TIMEOUT);
    ASSERT_EQ(after.size(), 20u);
    EXPECT_EQ(BrokenTakenBlocks(after, sweep), 0);
    const std::vector<std::string> lines = stderrCatcher.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], std::string(program_invocation_short_name) + ": sound input is back");
    const double stopMs = StopCaptureMs(TIMEOUT);
    std::cout << "stopping took " << stopMs << " ms\n";
    EXPECT_GE(stopMs, 0.0);
    EXPECT_LT(stopMs, PROMPT_MS);
}

// No server when capture starts, as in a session that starts the program before its sound
// server: one line says what was tried, capture goes on trying once a second without another
// word; once the server answers, capture starts within 2 s, one line says so, and the sound is
// what was fed.
TEST_F(CaptureServerLossTest, AServerThatComesLateIsUsedWithinTwoSeconds) {
    ASSERT_TRUE(Server("kill"));
    const std::vector<int16_t> sweep = MakeSweep(FEEDER_RATE_HZ * 20);
    ToneFeeder feeder(m_fifo, sweep, 60s);
    StderrCatcher stderrCatcher;
    StartCapture();
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(CaptureThreadEnded()) << "the capture thread gave up";
    EXPECT_EQ(g_buffersReceived, 0);
    EXPECT_EQ(stderrCatcher.Lines(), std::vector<std::string>{NoInputLine(NothingAnswers())});

    ASSERT_TRUE(Server("start"));
    const auto started = Clock::now();
    ASSERT_TRUE(WaitUntil([] { return g_buffersReceived > 0; }, TIMEOUT)) << "the late server was not used";
    const double startMs = MillisecondsSince(started);
    std::cout << "capture started " << startMs << " ms after the server answered\n";
    EXPECT_LT(startMs, 2000.0);
    const std::vector<std::vector<int16_t>> blocks = TakeBlocks(10, TIMEOUT);
    ASSERT_EQ(blocks.size(), 10u);
    EXPECT_EQ(BrokenTakenBlocks(blocks, sweep), 0);
    EXPECT_EQ(stderrCatcher.Lines(),
              (std::vector<std::string>{NoInputLine(NothingAnswers()),
                                        std::string(program_invocation_short_name) + ": sound input found"}));
    EXPECT_LT(StopCaptureMs(TIMEOUT), PROMPT_MS);
}

// A server with no source at all has nothing to record yet, and nothing was lost: the line says
// so; once a source appears, capture starts by itself and one line says so.
TEST_F(CaptureServerLossTest, AServerWithoutASourceIsToldAsNoInputYet) {
    ASSERT_EQ(std::system("timeout -s KILL 5 pactl unload-module module-pipe-source && "
                          "timeout -s KILL 5 pactl unload-module module-null-sink"),
              0);
    StderrCatcher stderrCatcher;
    StartCapture();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(g_buffersReceived, 0);
    EXPECT_EQ(stderrCatcher.Lines(),
              std::vector<std::string>{std::string(program_invocation_short_name) +
                                       ": no sound input yet: the server has no source; trying again every second"});

    ASSERT_EQ(std::system(("timeout -s KILL 5 pactl load-module module-pipe-source source_name=quorin_tone "
                           "format=s16le rate=44100 channels=1 file=" +
                           m_fifo + " >/dev/null")
                              .c_str()),
              0);
    ToneFeeder feeder(m_fifo, MakeTone(1000.0, 12000, FEEDER_RATE_HZ * 20), 40s);
    ASSERT_TRUE(WaitUntil([] { return g_buffersReceived > 0; }, TIMEOUT)) << "the new source was not used";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stderrCatcher.Lines(),
              (std::vector<std::string>{
                  std::string(program_invocation_short_name) +
                      ": no sound input yet: the server has no source; trying again every second",
                  std::string(program_invocation_short_name) + ": sound input found"}));
    EXPECT_LT(StopCaptureMs(TIMEOUT), PROMPT_MS);
}

// What a command printed on stdout (empty when it failed to run).
std::string CommandOutput(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk{};
        for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
            text.append(chunk.data(), got);
        }
        pclose(pipe);
    }
    return text;
}

// The one line a command printed, without its newline.
std::string CommandLine(const std::string& command) {
    std::string line = CommandOutput(command);
    return line.erase(line.find_last_not_of('\n') + 1);
}

// A second source beside the test's own, quorin_second, loaded through the PulseAudio protocol (a
// module of PulseAudio's, or of pipewire-pulse's on PipeWire): its FIFO, to feed with a ToneFeeder,
// and its module's index, to unplug it.
struct SecondSource {
    std::string fifo;
    std::string module;
};
SecondSource LoadSecondSource() {
    const std::string fifo = Environment("XDG_RUNTIME_DIR") + "/second.fifo";
    return {fifo, CommandLine("timeout -s KILL 5 pactl load-module module-pipe-source source_name=quorin_second "
                              "format=s16le rate=44100 channels=1 file=" +
                              fifo)};
}

// The index of the source the recording stream is on, as pactl lists it ("" without a stream).
std::string StreamSourceIndex() {
    return CommandLine("timeout -s KILL 5 pactl list short source-outputs | cut -f2");
}
std::string SourceIndex(const std::string& name) {
    return CommandLine("timeout -s KILL 5 pactl list short sources | awk '$2 == \"" + name + "\" { print $1 }'");
}
// The name of the source with `index`, and how a person knows it (its description).
std::string SourceName(const std::string& index) {
    return CommandLine("timeout -s KILL 5 pactl list short sources | awk '$1 == \"" + index + "\" { print $2 }'");
}
std::string SourceDescription(const std::string& name) {
    std::istringstream lines(CommandOutput("timeout -s KILL 5 pactl list sources"));
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of('\t');
        if (start == std::string::npos) {
            continue;
        }
        const std::string_view field = std::string_view(line).substr(start);
        if (field.starts_with("Name: ")) {
            found = field.substr(6) == name;
        } else if (found && field.starts_with("Description: ")) {
            return std::string(field.substr(13));
        }
    }
    return "(no such source)";
}
// The PipeWire id of a node: the recording stream's (media.class Stream/Input/Audio) or a source's.
std::string PipeWireNodeId(const std::string& jqCondition) {
    return CommandLine("timeout -s KILL 5 pw-dump | jq -r '.[] | select(.type == \"PipeWire:Interface:Node\" and " +
                       jqCondition + ") | .id'");
}

// The line a move to source `name` gives: "quorin: sound input moved to DESCRIPTION (NAME)", where
// the description is the one the server's PulseAudio protocol gives (pactl's): the same line
// whichever way quorin records.
std::string MoveLine(const std::string& name) {
    return std::string(program_invocation_short_name) + ": sound input moved to " + SourceDescription(name) +
           " (" + name + ")";
}

// The longest time between two blocks logged in [first, last), in milliseconds.
double LongestGapMs(int32_t first, int32_t last) {
    double longest = 0.0;
    for (int32_t i = std::max(first + 1, 1); i < last; ++i) {
        longest = std::max(longest, std::chrono::duration<double, std::milli>(
                                        g_blockLog.times[static_cast<size_t>(i)] -
                                        g_blockLog.times[static_cast<size_t>(i - 1)])
                                        .count());
    }
    return longest;
}

// The second source's signal: a 3 kHz tone, which repeats every 147 samples (ten of its periods),
// so that a stretch of it starts within its first 147 samples. (Looking further, block after block
// while blocks come in, costs the test thread enough to starve capture in a ThreadSanitizer build.)
std::vector<int16_t> SecondTone() {
    return MakeTone(3000.0, 9000, FEEDER_RATE_HZ * 20);
}
constexpr size_t SECOND_TONE_REPEAT_SAMPLES = 147;

// The first logged block from `first` on that is an unbroken stretch of the second source's tone;
// -1 when none is.
int32_t FirstBlockOfSecondTone(const std::vector<int16_t>& tone, int32_t first) {
    for (int32_t i = first; i < std::min(g_blockLog.count.load(), BlockLog::CAPACITY); ++i) {
        if (IsStretchOf(g_blockLog.blocks[static_cast<size_t>(i)], tone, SECOND_TONE_REPEAT_SAMPLES)) {
            return i;
        }
    }
    return -1;
}

// `command` with {output} (the stream's source-output index for pactl), {node} (the stream's
// PipeWire node) and {source} (quorin_second's PipeWire node) filled in.
std::string Expand(std::string command) {
    const auto fill = [&command](const std::string& mark, const std::function<std::string()>& value) {
        for (size_t at; (at = command.find(mark)) != std::string::npos;) {
            command.replace(at, mark.size(), value());
        }
    };
    fill("{output}", [] { return CommandLine("timeout -s KILL 5 pactl list short source-outputs | cut -f1"); });
    fill("{node}", [] { return PipeWireNodeId(".info.props.\"media.class\" == \"Stream/Input/Audio\""); });
    fill("{source}", [] { return PipeWireNodeId(".info.props.\"node.name\" == \"quorin_second\""); });
    return command;
}

// A way the stream comes to record another source: the user moves it (with a mixer, through the
// PulseAudio protocol or PipeWire's metadata), or the desktop's default source changes (the
// stream has no source of its own, so it follows the default).
struct MoveCase {
    const char* name;
    const char* command;  // moves the stream to quorin_second; see Expand
};

void PrintTo(const MoveCase& c, std::ostream* out) {
    *out << c.name;
}

class CaptureServerMoveTest : public CaptureServerLossTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(CaptureServerMoveTest, CaptureFollowsTheStreamToTheNewSourceAtOnceAndSaysWhich) {
    const SecondSource second = LoadSecondSource();
    ASSERT_FALSE(second.module.empty()) << "the second source did not load";
    const std::vector<int16_t> sweep = MakeSweep(FEEDER_RATE_HZ * 20);
    const std::vector<int16_t> tone = SecondTone();
    ToneFeeder feeder(m_fifo, sweep, 60s);
    ToneFeeder secondFeeder(second.fifo, tone, 60s);
    LoggedCapture capture;
    ASSERT_TRUE(capture.Started());
    ASSERT_TRUE(WaitUntil([] { return g_blockLog.count >= 10; }, TIMEOUT)) << "no sound arrives";

    StderrCatcher stderrCatcher;
    int32_t blocksAtMove = g_blockLog.count;
    const std::string secondIndex = SourceIndex("quorin_second");
    // pipewire-pulse now and then answers a move and leaves the stream where it was (pactl shows
    // it on its old source, and PipeWire has no target for it): only then is the move asked for
    // again.
    auto move = Clock::now();
    for (int attempt = 0; attempt < 3 && StreamSourceIndex() != secondIndex; ++attempt) {
        if (attempt > 0) {
            std::cout << "the server left the stream on its source; moving it again\n";
        }
        const std::string command = Expand(GetParam().command);
        blocksAtMove = g_blockLog.count;
        move = Clock::now();
        ASSERT_EQ(std::system(("timeout -s KILL 5 " + command + " >/dev/null").c_str()), 0) << command;
        WaitUntil([&] { return StreamSourceIndex() == secondIndex; }, 1s);
    }
    ASSERT_EQ(StreamSourceIndex(), secondIndex) << "the server never moved the stream";
    int32_t firstOfTone = -1;
    ASSERT_TRUE(WaitUntil([&] { return (firstOfTone = FirstBlockOfSecondTone(tone, blocksAtMove)) >= 0; }, TIMEOUT))
        << "the second source's tone never arrived";
    const double moveMs =
        std::chrono::duration<double, std::milli>(g_blockLog.times[static_cast<size_t>(firstOfTone)] - move)
            .count();
    ASSERT_TRUE(WaitUntil([&] { return g_blockLog.count >= firstOfTone + 20; }, TIMEOUT));
    const int32_t logged = std::min(g_blockLog.count.load(), BlockLog::CAPACITY);
    std::cout << "the chosen source's tone arrived " << moveMs << " ms after the move, "
              << firstOfTone - blocksAtMove << " blocks later; longest gap between blocks "
              << LongestGapMs(blocksAtMove - 5, logged) << " ms\n";
    EXPECT_LT(moveMs, 1000.0);
    // Before the move the sweep, after it the tone, each block whole. The buffer being filled when
    // the server tells of the move is dropped; PipeWire may still send some of the old source's
    // sound after telling, so one block may hold both.
    EXPECT_EQ(BrokenBlocks(sweep, 0, blocksAtMove, {0}), 0);
    EXPECT_EQ(BrokenBlocks(tone, firstOfTone, logged, {}, SECOND_TONE_REPEAT_SAMPLES), 0);
    int32_t neither = 0;
    for (int32_t i = blocksAtMove; i < firstOfTone; ++i) {
        neither += IsStretchOf(g_blockLog.blocks[static_cast<size_t>(i)], sweep) ? 0 : 1;
    }
    EXPECT_LE(neither, 1) << "blocks of neither source between the move and the new source's sound";
    EXPECT_EQ(stderrCatcher.Lines(), std::vector<std::string>{MoveLine("quorin_second")});
    EXPECT_LT(capture.CloseMs(), PROMPT_MS);
}

INSTANTIATE_TEST_SUITE_P(
    Way, CaptureServerMoveTest,
    ::testing::Values(MoveCase{"MixerMove", "pactl move-source-output {output} quorin_second"},
                      MoveCase{"MetadataMove", "pw-metadata {node} target.object quorin_second"},
                      MoveCase{"DefaultChange", "pactl set-default-source quorin_second"},
                      MoveCase{"NativeDefaultChange", "wpctl set-default {source}"}),
    [](const ::testing::TestParamInfo<MoveCase>& param) { return param.param.name; });

// The source the stream records from is unplugged (its module unloaded): the server moves the
// stream to what is left, capture goes on from there without a pause, and one line names it.
TEST_F(CaptureServerLossTest, AnUnpluggedSourceLeavesCaptureOnWhatIsLeftAndSaysSo) {
    const SecondSource second = LoadSecondSource();
    ASSERT_FALSE(second.module.empty()) << "the second source did not load";
    const std::vector<int16_t> tone = SecondTone();
    ToneFeeder feeder(m_fifo, MakeTone(1000.0, 12000, FEEDER_RATE_HZ * 20), 60s);
    ToneFeeder secondFeeder(second.fifo, tone, 60s);
    ASSERT_EQ(std::system("timeout -s KILL 5 pactl set-default-source quorin_second"), 0);
    LoggedCapture capture;
    ASSERT_TRUE(capture.Started());
    ASSERT_TRUE(WaitUntil([&] { return FirstBlockOfSecondTone(tone, 0) >= 0; }, TIMEOUT))
        << "the stream does not record the default source";
    ASSERT_TRUE(WaitUntil([] { return g_blockLog.count >= 10; }, TIMEOUT)) << "no sound arrives";

    StderrCatcher stderrCatcher;
    const int32_t blocksAtUnplug = g_blockLog.count;
    ASSERT_EQ(std::system(("timeout -s KILL 5 pactl unload-module " + second.module).c_str()), 0);
    // Whatever the stream goes to records in real time: 20 blocks a second.
    ASSERT_TRUE(WaitUntil([&] { return g_blockLog.count >= blocksAtUnplug + 40; }, TIMEOUT))
        << "capture did not go on after the unplug";
    std::cout << "longest gap between blocks around the unplug: "
              << LongestGapMs(blocksAtUnplug - 5, std::min(g_blockLog.count.load(), BlockLog::CAPACITY))
              << " ms\n";
    // One line, naming where the server put the stream, and none that capture was lost.
    const std::string now = SourceName(StreamSourceIndex());
    ASSERT_FALSE(now.empty() || now == "quorin_second") << "the stream is on no source, or still on " << now;
    EXPECT_EQ(stderrCatcher.Lines(), std::vector<std::string>{MoveLine(now)});
    EXPECT_LT(capture.CloseMs(), PROMPT_MS);
}

using Properties = std::map<std::string, std::string>;

// The properties of each object `pactl list KIND` shows, in order: its `key = "value"` lines.
std::vector<Properties> PactlProperties(const std::string& kind) {
    std::vector<Properties> objects;
    std::istringstream lines(CommandOutput("timeout -s KILL 5 pactl list " + kind));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '\t') {
            objects.emplace_back();  // "Source Output #12", "Client #3": a new object
            continue;
        }
        const size_t equals = line.find(" = \"");
        if (!objects.empty() && equals != std::string::npos && line.ends_with('"')) {
            const size_t key = line.find_first_not_of('\t');
            objects.back()[line.substr(key, equals - key)] =
                line.substr(equals + 4, line.size() - equals - 5);
        }
    }
    return objects;
}

// The recording stream and its client carry the desktop id, icon and version, the stream's name
// and its role, so that a mixer shows "quorin: Spectrum input" with quorin's icon: read back as
// pactl (any server) and, on PipeWire, pw-dump show them.
class CaptureServerStreamTest : public CaptureServerLossTest {};

TEST_F(CaptureServerStreamTest, TheMixerSeesWhoRecordsWhatAndWhy) {
    ToneFeeder feeder(m_fifo, MakeTone(1000.0, 12000, FEEDER_RATE_HZ * 20), 60s);
    LoggedCapture capture;
    ASSERT_TRUE(capture.Started());
    ASSERT_TRUE(WaitUntil([] { return g_blockLog.count >= 2; }, TIMEOUT)) << "no sound arrives";

    const Properties application = {{"application.name", program_invocation_short_name},
                                    {"application.id", QUORIN_APP_ID},
                                    {"application.icon_name", QUORIN_APP_ID},
                                    {"application.version", QUORIN_VERSION}};
    const std::vector<Properties> streams = PactlProperties("source-outputs");
    ASSERT_EQ(streams.size(), 1u);
    const std::vector<Properties> clients = PactlProperties("clients");
    const auto client = std::find_if(clients.begin(), clients.end(),
                                     [](const Properties& c) { return c.contains("application.id"); });
    ASSERT_NE(client, clients.end()) << "no client with an application.id";
    for (const auto& [key, value] : application) {
        EXPECT_EQ(streams[0].contains(key) ? streams[0].at(key) : "(none)", value) << "the stream's " << key;
        EXPECT_EQ(client->contains(key) ? client->at(key) : "(none)", value) << "the client's " << key;
    }
    EXPECT_EQ(streams[0].contains("media.name") ? streams[0].at("media.name") : "(none)", "Spectrum input");
    EXPECT_EQ(streams[0].contains("media.role") ? streams[0].at("media.role") : "(none)", "production");

    if (Environment("QUORIN_SOUND_SERVER_KIND") != "pipewire") {
        return;
    }
    // PipeWire's own view of the stream's node (pipewire-pulse writes the role with a capital).
    const std::string node = CommandOutput(
        "timeout -s KILL 5 pw-dump | jq -r '.[] | select(.info.props.\"media.class\" == "
        "\"Stream/Input/Audio\") | .info.props | [.\"application.id\", .\"application.icon-name\", "
        ".\"application.version\", .\"media.name\", .\"media.role\"] | join(\"|\")'");
    EXPECT_EQ(node, QUORIN_APP_ID "|" QUORIN_APP_ID "|" QUORIN_VERSION "|Spectrum input|Production\n");
    if (!RecordsNatively()) {
        return;
    }
    // The node's name and description, which a patchbay shows.
    const std::string names = CommandOutput(
        "timeout -s KILL 5 pw-dump | jq -r '.[] | select(.info.props.\"media.class\" == "
        "\"Stream/Input/Audio\") | .info.props | [.\"node.name\", .\"node.description\"] | join(\"|\")'");
    EXPECT_EQ(names, std::string(program_invocation_short_name) + "|" + program_invocation_short_name +
                         ": Spectrum input\n");
}

// Closing while the server is gone, between two tries, is prompt.
TEST_F(CaptureServerLossTest, StopWhileTheServerIsGoneIsPrompt) {
    ToneFeeder feeder(m_fifo, MakeTone(1000.0, 12000, FEEDER_RATE_HZ * 20), 40s);
    StartCapture();
    ASSERT_TRUE(WaitUntil([] { return g_buffersReceived >= 5; }, TIMEOUT)) << "no sound arrives";
    ASSERT_TRUE(Server("kill"));
    std::this_thread::sleep_for(1500ms);
    const double stopMs = StopCaptureMs(TIMEOUT);
    std::cout << "stop with the server gone took " << stopMs << " ms\n";
    EXPECT_GE(stopMs, 0.0) << "the capture thread did not end";
    EXPECT_LT(stopMs, PROMPT_MS);
}

// Something happens to the stream or the server just as capture is stopped (as the dialog stops it):
// the capture thread ends promptly all the same, and no block comes after it.
struct CloseCase {
    const char* name;
    // Run (by the shell) before the close, and after it; {output} as for Expand, {module} the
    // second source's module, {kill} the control's verb that kills the server the test records
    // from, {pid} that server's process id.
    const char* before;
    const char* after;
    bool fromSecondSource;  // the stream records quorin_second, the default source, first
    bool closeAsItComesBack;  // the close waits until the server lists the stream again
};

void PrintTo(const CloseCase& c, std::ostream* out) {
    *out << c.name;
}

class CaptureCloseDuringTest : public CaptureServerLossTest, public ::testing::WithParamInterface<CloseCase> {
protected:
    std::string Fill(std::string command, const std::string& module) const {
        const std::string pidFile = Environment("QUORIN_SOUND_FOLDER") +
                                    (RecordsNatively() ? "/pipewire.pid" : "/pulse-server.pid");
        for (const auto& [mark, value] :
             std::map<std::string, std::string>{{"{module}", module},
                                                {"{kill}", m_control + (RecordsNatively() ? " kill-pipewire" : " kill")},
                                                {"{start}", m_control + " start"},
                                                {"{pid}", "$(cat " + pidFile + ")"}}) {
            for (size_t at; (at = command.find(mark)) != std::string::npos;) {
                command.replace(at, mark.size(), value);
            }
        }
        return Expand(command);
    }
};

TEST_P(CaptureCloseDuringTest, TheCloseIsPromptAndNoBlockComesAfterIt) {
    const CloseCase& c = GetParam();
    const SecondSource second = LoadSecondSource();
    ASSERT_FALSE(second.module.empty()) << "the second source did not load";
    const std::vector<int16_t> tone = SecondTone();
    ToneFeeder feeder(m_fifo, MakeTone(1000.0, 12000, FEEDER_RATE_HZ * 20), 60s);
    ToneFeeder secondFeeder(second.fifo, tone, 60s);
    if (c.fromSecondSource) {
        ASSERT_EQ(std::system("timeout -s KILL 5 pactl set-default-source quorin_second"), 0);
    }
    StartCapture();
    ASSERT_TRUE(WaitUntil([] { return g_buffersReceived >= 10; }, TIMEOUT)) << "no sound arrives";
    if (c.fromSecondSource) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::array<int16_t, CAPTURE_BUFFER_SAMPLES> block{};
                return TakeLatestBlock(block) > 0 && IsStretchOf(block, tone, SECOND_TONE_REPEAT_SAMPLES);
            },
            TIMEOUT))
            << "the stream does not record the default source";
    }

    const std::string before = Fill(c.before, second.module);
    ASSERT_EQ(std::system(before.c_str()), 0) << before;
    if (c.closeAsItComesBack) {
        ASSERT_TRUE(WaitUntil([] { return !StreamSourceIndex().empty(); }, TIMEOUT))
            << "the stream did not come back";
    }
    const double closeMs = StopCaptureMs(TIMEOUT);
    const int32_t atClose = g_buffersReceived;
    std::this_thread::sleep_for(300ms);
    const int32_t afterClose = g_buffersReceived;
    ASSERT_EQ(std::system(Fill(c.after, second.module).c_str()), 0);
    std::cout << "closing took " << closeMs << " ms\n";
    EXPECT_GE(closeMs, 0.0) << "the capture thread did not end";
    EXPECT_LT(closeMs, PROMPT_MS);
    EXPECT_EQ(afterClose, atClose) << "a block arrived after the device was closed";
}

INSTANTIATE_TEST_SUITE_P(
    While, CaptureCloseDuringTest,
    ::testing::Values(
        CloseCase{"AMove", "timeout -s KILL 5 pactl move-source-output {output} quorin_second &", "true", false, false},
        CloseCase{"ADefaultChange", "timeout -s KILL 5 pactl set-default-source quorin_second &", "true", false,
                  false},
        CloseCase{"AnUnplug", "timeout -s KILL 5 pactl unload-module {module} &", "true", true, false},
        CloseCase{"TheServersDeath", "{kill}", "true", false, false},
        CloseCase{"TheServersReturn", "{kill} && {start}", "true", false, true},
        CloseCase{"AHungServer", "kill -STOP {pid}", "kill -CONT {pid}", false, false}),
    [](const ::testing::TestParamInfo<CloseCase>& param) { return param.param.name; });

}  // namespace
