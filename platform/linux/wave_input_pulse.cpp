// Wave input over libpulse: a record stream on the sound server's default source, through the
// server's own protocol (PulseAudio, and PipeWire through pipewire-pulse).
//
// A plain pa_mainloop runs on a thread the device owns and stands in for the audio system's
// thread: it fills the queued buffers in order and hands each full one to the callback. Its poll
// sleeps until the oldest buffer is due to be full and only then looks for what has arrived, so
// the thread wakes about once a block however finely the server cuts the sound (PulseAudio writes
// every 10 ms packet of its source into the ring it shares with us); when nothing arrives it
// blocks in the real poll and costs nothing. If the server or the stream goes away, the device is
// lost: it drops the partly filled buffer, lets go of the server and returns nothing more (the
// capture engine says so and opens anew). If the server moves the stream to another source (a
// mixer, or the source's unplugging), it goes on recording and says which source on stderr.
//
// The client and its stream tell the server who records and why, for mixers (pavucontrol's
// Recording tab) and the server's policy: the desktop id, icon and version, the stream's name
// "Spectrum input" and the role "production" (a measuring program).

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/debug_output.h"
#include "platform/linux/event_fd.h"
#include "platform/linux/wave_input_backend.h"
#include "platform/program.h"

namespace {

constexpr pa_usec_t CONNECT_LIMIT_USEC =
    std::chrono::duration_cast<std::chrono::microseconds>(CONNECT_LIMIT).count();
// The server keeps up to this much sound for us, so that a late read never loses any (without an
// explicit limit pipewire-pulse dropped blocks behind a late reader).
constexpr uint32_t MAX_LENGTH_MS = 2000;
// The poll sleeps this much past the moment the oldest buffer is due to be full: the server sends
// the sound in packets (10 ms from a PulseAudio source), and waking before the last one is there
// costs a second wake-up for the same block.
constexpr int32_t SLEEP_MARGIN_MS = 6;
// The recording's name in a mixer, and its role: "production", that of audio production and
// measuring tools. Neither server's policy ducks or corks it, and a Bluetooth headset keeps its
// high-quality profile (WirePlumber switches to the headset profile for "Communication", as
// PulseAudio does for "phone").
constexpr char STREAM_NAME[] = "Spectrum input";
constexpr char STREAM_ROLE[] = "production";

// A property list, freed with its owner.
class PropertyList {
public:
    PropertyList() : m_list(pa_proplist_new()) {}
    ~PropertyList() { pa_proplist_free(m_list); }
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;

    PropertyList& Set(const char* key, const char* value) {
        pa_proplist_sets(m_list, key, value);
        return *this;
    }
    pa_proplist* Get() const { return m_list; }

private:
    pa_proplist* m_list;
};

class PulseWaveIn final : public WaveInDevice {
public:
    PulseWaveIn(const WaveInFormat& format, WaveInCallback callback)
        : WaveInDevice(callback),
          m_spec{.format = PA_SAMPLE_S16NE,
                 .rate = static_cast<uint32_t>(format.sampleRateHz),
                 .channels = static_cast<uint8_t>(format.channels)},
          m_mainloop(pa_mainloop_new()) {}

    ~PulseWaveIn() override {
        Close();
        DropStream();
        DropContext();
        if (m_mainloop != nullptr) {
            pa_mainloop_free(m_mainloop);  // frees the io and time events with it
        }
    }

    // Capture thread: connects to the server and starts the device's thread; empty when it did,
    // else why not, with `serverPresent` set when a server is there but did not answer or refused
    // us.
    std::string Connect(bool& serverPresent);

    WaveInResult AddBuffer(WaveInBuffer& buffer) override {
        std::lock_guard guard(m_queueLock);
        return m_queue.Add(buffer);
    }

    WaveInResult Start() override {
        m_startWanted = true;
        m_command.Signal();
        return WaveInResult::OK;
    }

    void Close() override {
        if (m_thread.joinable()) {
            m_stopWanted = true;
            m_command.Signal();
            m_thread.join();
        }
    }

private:
    // Everything below runs on the device's thread once it has started, and on the capture
    // thread before it starts and after it has ended.
    void Run();
    static int Poll(pollfd* fds, unsigned long fdCount, int timeoutMs, void* userdata);
    int SleepBeforePollMs();
    bool EndsASleep(int fd);
    void OnCommand();
    void ConnectContext();
    void OnContextState(pa_context* context);
    void ConnectStream();
    void OnStreamState(pa_stream* stream);
    void OnMoved();
    void OnReadable(size_t readableBytes);
    void Lose(const char* why);
    void DropStream();
    void DropContext();

    pa_mainloop_api* Api() { return pa_mainloop_get_api(m_mainloop); }

    const pa_sample_spec m_spec;
    pa_mainloop* const m_mainloop;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;

    // Start and stop reach the device's thread through these flags and the eventfd, which its
    // poll watches in both phases, so either is acted on at once.
    EventFd m_command;
    std::atomic<bool> m_startWanted{false};
    std::atomic<bool> m_stopWanted{false};

    bool m_running = false;       // the device's thread runs the loop: Connect has finished
    bool m_started = false;       // a stream is wanted: Start came
    bool m_streamReady = false;   // m_stream records (asking libpulse costs a call)
    uint32_t m_fragmentBytes = 0;
    uint32_t m_lastPieceBytes = 0;  // the sound the server handed over last, at once
    std::string m_movedTo;          // the name of the source the server moved the stream to last

    // Which of the descriptors libpulse polls are sockets, as far as looked up (by EndsASleep);
    // forgotten with the context, whose descriptors close with it.
    struct FdKind {
        int fd;
        bool isSocket;
    };
    std::array<FdKind, 8> m_fdKinds{};
    size_t m_fdKindCount = 0;

    // Guards m_queue. The device's thread holds it around every fill, callback included, and the
    // callback takes it again to queue a buffer anew.
    std::recursive_mutex m_queueLock;
    std::thread m_thread;
};

std::string PulseWaveIn::Connect(bool& serverPresent) {
    serverPresent = false;
    if (m_mainloop == nullptr || m_command.Fd() < 0) {
        return "no PulseAudio server answered (libpulse could not start)";
    }
    pa_mainloop_set_poll_func(m_mainloop, Poll, this);
    Api()->io_new(
        Api(), m_command.Fd(), PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
            static_cast<PulseWaveIn*>(self)->OnCommand();
        },
        this);

    ConnectContext();
    bool timedOut = false;
    timeval deadline{};
    pa_timeval_add(pa_gettimeofday(&deadline), CONNECT_LIMIT_USEC);
    pa_time_event* limit = Api()->time_new(
        Api(), &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* flag) {
            *static_cast<bool*>(flag) = true;
        },
        &timedOut);
    while (m_context != nullptr && !timedOut && pa_context_get_state(m_context) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
        if (pa_mainloop_iterate(m_mainloop, 1, nullptr) < 0) {
            break;
        }
    }
    Api()->time_free(limit);
    if (m_context == nullptr) {
        return "no PulseAudio server answered";
    }
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY) {
        // Refused: nothing listens where a server would be. Anything else is a server that is
        // there: stopped, hung, or turning us away.
        const int error = timedOut ? PA_OK : pa_context_errno(m_context);
        if (!timedOut && error == PA_ERR_CONNECTIONREFUSED) {
            return "no PulseAudio server answered";
        }
        serverPresent = true;
        const char* address = pa_context_get_server(m_context);
        const std::string server =
            std::string("the sound server") + (address != nullptr ? std::string(" at ") + address : "");
        return timedOut ? server + " did not answer within " + std::to_string(CONNECT_LIMIT.count()) + " s"
                        : server + " turned the connection down (" + pa_strerror(error) + ")";
    }
    m_running = true;
    m_thread = std::thread([this] { Run(); });
    return {};
}

void PulseWaveIn::Run() {
    pthread_setname_np(pthread_self(), "wave-in-pulse");
    pa_mainloop_run(m_mainloop, nullptr);
}

int PulseWaveIn::Poll(pollfd* fds, unsigned long fdCount, int timeoutMs, void* userdata) {
    auto& self = *static_cast<PulseWaveIn*>(userdata);
    const int sleepMs = timeoutMs == 0 ? 0 : self.SleepBeforePollMs();
    if (sleepMs > 0) {
        // Until the oldest buffer is due, only the command and the server's socket may end the
        // sleep. The socket brings the server's messages, and the sound itself where there is no
        // ring shared with the server (PipeWire, a remote server): sound waiting there ends the
        // sleep at once, so it is never left behind for a block. The ring's signal would wake us
        // for every packet written into it; the poll after the sleep takes them all in one go.
        // A descriptor left out is made negative for the one poll, which then ignores it.
        for (unsigned long i = 0; i < fdCount; ++i) {
            if (!self.EndsASleep(fds[i].fd)) {
                fds[i].fd = ~fds[i].fd;
            }
        }
        const int napMs = timeoutMs < 0 ? sleepMs : std::min(sleepMs, timeoutMs);
        const int ready = poll(fds, fdCount, napMs);
        for (unsigned long i = 0; i < fdCount; ++i) {
            if (fds[i].fd < 0) {
                fds[i].fd = ~fds[i].fd;
            }
        }
        if (ready != 0) {
            return ready;
        }
        if (timeoutMs > 0) {
            timeoutMs = std::max(timeoutMs - napMs, 0);
        }
    }
    return poll(fds, fdCount, timeoutMs);
}

bool PulseWaveIn::EndsASleep(int fd) {
    if (fd == m_command.Fd()) {
        return true;
    }
    const auto known =
        std::find_if(m_fdKinds.begin(), m_fdKinds.begin() + static_cast<std::ptrdiff_t>(m_fdKindCount),
                     [fd](const FdKind& kind) { return kind.fd == fd; });
    if (known != m_fdKinds.begin() + static_cast<std::ptrdiff_t>(m_fdKindCount)) {
        return known->isSocket;
    }
    struct stat status {};
    const bool isSocket = fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
    if (m_fdKindCount < m_fdKinds.size()) {
        m_fdKinds[m_fdKindCount++] = {fd, isSocket};
    }
    return isSocket;
}

int PulseWaveIn::SleepBeforePollMs() {
    if (!m_streamReady) {
        return 0;
    }
    uint32_t missingBytes = 0;
    {
        std::lock_guard guard(m_queueLock);
        missingBytes = m_queue.BytesToFillOldest();
    }
    if (missingBytes == 0) {
        return 0;  // no buffer waits: whatever arrives is dropped, so there is nothing to wait for
    }
    // A server that hands the sound over a whole block at a time (PipeWire) wakes the poll once a
    // block by itself; sleeping on a clock of our own as well would only let a block that comes
    // early meet the next one in the same wake-up, and the display could draw only one of them.
    if (m_lastPieceBytes >= missingBytes) {
        return 0;
    }
    const double bytesPerMs = pa_bytes_per_second(&m_spec) / 1000.0;
    return static_cast<int>(std::ceil(missingBytes / bytesPerMs)) + SLEEP_MARGIN_MS;
}

void PulseWaveIn::OnCommand() {
    m_command.Clear();
    if (m_stopWanted) {
        pa_mainloop_quit(m_mainloop, 0);
        return;
    }
    if (m_startWanted && !m_started) {
        m_started = true;
        {
            // The server hands over one buffer's worth at a time.
            std::lock_guard guard(m_queueLock);
            m_fragmentBytes = m_queue.BytesToFillOldest();
        }
        if (m_context != nullptr && pa_context_get_state(m_context) == PA_CONTEXT_READY) {
            ConnectStream();
        }
    }
}

void PulseWaveIn::ConnectContext() {
    // Who records, for every stream of this client (the server copies them to each).
    PropertyList properties;
    properties.Set(PA_PROP_APPLICATION_ID, PROGRAM_APP_ID)
        .Set(PA_PROP_APPLICATION_ICON_NAME, PROGRAM_APP_ID)
        .Set(PA_PROP_APPLICATION_VERSION, PROGRAM_VERSION)
        .Set(PA_PROP_MEDIA_ROLE, STREAM_ROLE);
    m_context = pa_context_new_with_proplist(Api(), program_invocation_short_name, properties.Get());
    if (m_context == nullptr) {
        return;
    }
    pa_context_set_state_callback(
        m_context,
        [](pa_context* context, void* self) { static_cast<PulseWaveIn*>(self)->OnContextState(context); }, this);
    // Never start a server of our own: a desktop without one records through ALSA instead.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        DropContext();
    }
}

void PulseWaveIn::OnContextState(pa_context* context) {
    if (!m_running || context != m_context) {
        return;  // still connecting at open, where Connect watches the state itself; or let go of
    }
    const pa_context_state_t state = pa_context_get_state(m_context);
    if (state == PA_CONTEXT_READY) {
        if (m_started) {
            ConnectStream();
        }
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        Lose(pa_strerror(pa_context_errno(m_context)));
    }
}

void PulseWaveIn::ConnectStream() {
    PropertyList properties;
    properties.Set(PA_PROP_MEDIA_ROLE, STREAM_ROLE);
    m_stream = pa_stream_new_with_proplist(m_context, STREAM_NAME, &m_spec, nullptr, properties.Get());
    if (m_stream == nullptr) {
        Lose(pa_strerror(pa_context_errno(m_context)));
        return;
    }
    pa_stream_set_state_callback(
        m_stream, [](pa_stream* stream, void* self) { static_cast<PulseWaveIn*>(self)->OnStreamState(stream); },
        this);
    pa_stream_set_read_callback(
        m_stream,
        [](pa_stream*, size_t readableBytes, void* self) {
            static_cast<PulseWaveIn*>(self)->OnReadable(readableBytes);
        },
        this);
    pa_stream_set_moved_callback(
        m_stream, [](pa_stream*, void* self) { static_cast<PulseWaveIn*>(self)->OnMoved(); }, this);
    const uint32_t fragmentBytes =
        m_fragmentBytes > 0 ? m_fragmentBytes
                            : static_cast<uint32_t>(pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &m_spec));
    const pa_buffer_attr attributes{
        .maxlength = static_cast<uint32_t>(pa_usec_to_bytes(MAX_LENGTH_MS * PA_USEC_PER_MSEC, &m_spec)),
        .tlength = static_cast<uint32_t>(-1),
        .prebuf = static_cast<uint32_t>(-1),
        .minreq = static_cast<uint32_t>(-1),
        .fragsize = fragmentBytes,
    };
    if (pa_stream_connect_record(m_stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
        Lose(pa_strerror(pa_context_errno(m_context)));
    }
}

void PulseWaveIn::OnStreamState(pa_stream* stream) {
    // libpulse keeps the callbacks of a stream that failed, whatever we set: one we let go of can
    // still call, when its context goes.
    if (stream != m_stream) {
        return;
    }
    const pa_stream_state_t state = pa_stream_get_state(m_stream);
    m_streamReady = state == PA_STREAM_READY;
    if (!PA_STREAM_IS_GOOD(state)) {
        // A record stream on the default source finds no such entity when the server has no
        // source at all: nothing was lost, there is nothing to record yet.
        const int error = pa_context_errno(m_context);
        Lose(error == PA_ERR_NOENTITY ? "the server has no source" : pa_strerror(error));
    }
}

void PulseWaveIn::OnMoved() {
    // What arrives from now on is another source's sound: a buffer never holds both.
    {
        std::lock_guard guard(m_queueLock);
        m_queue.DiscardPartial();
    }
    // A person knows the source by its description, which the server has: the line goes out when
    // it answers, with the source's name too, or with the name alone where it cannot.
    const char* name = pa_stream_get_device_name(m_stream);
    m_movedTo = name != nullptr ? name : "another source";
    pa_operation* query = pa_context_get_source_info_by_index(
        m_context, pa_stream_get_device_index(m_stream),
        [](pa_context*, const pa_source_info* source, int last, void* self) {
            const std::string& movedTo = static_cast<PulseWaveIn*>(self)->m_movedTo;
            if (last == 0 && source != nullptr) {
                const std::string description = source->description != nullptr ? source->description : "";
                OutputProgramLine("sound input moved to " + description + " (" + movedTo + ")");
            } else if (last < 0) {
                OutputProgramLine("sound input moved to " + movedTo);
            }
        },
        this);
    if (query != nullptr) {
        pa_operation_unref(query);
    } else {
        OutputProgramLine("sound input moved to " + m_movedTo);
    }
}

void PulseWaveIn::OnReadable(size_t readableBytes) {
    // Each piece the server sent is peeked and dropped in turn, as many as libpulse said it holds:
    // every call into the stream costs libpulse a look for a fork (a system call), so no call asks
    // what is left.
    std::lock_guard guard(m_queueLock);
    while (readableBytes > 0) {
        const void* data = nullptr;
        size_t sizeBytes = 0;
        if (pa_stream_peek(m_stream, &data, &sizeBytes) < 0 || sizeBytes == 0) {
            return;
        }
        readableBytes -= std::min(sizeBytes, readableBytes);
        if (data != nullptr) {
            m_lastPieceBytes = static_cast<uint32_t>(sizeBytes);
            m_queue.Fill({static_cast<const std::byte*>(data), sizeBytes}, this, m_callback);
        } else {
            m_queue.DiscardPartial();  // a hole: the server lost sound there
        }
        pa_stream_drop(m_stream);
    }
}

void PulseWaveIn::Lose(const char* why) {
    // `why` is libpulse's own static text or ours: copied before the context that set it goes.
    ReportLoss(why);
    DropStream();
    DropContext();
    std::lock_guard guard(m_queueLock);
    m_queue.DiscardPartial();
}

void PulseWaveIn::DropStream() {
    m_streamReady = false;
    // Forgotten first: a callback that libpulse still makes while letting go finds it gone.
    if (pa_stream* stream = std::exchange(m_stream, nullptr)) {
        // No callback of ours may run for a stream we let go of, not even for its disconnection
        // (libpulse takes no new callbacks for a stream that failed: OnStreamState checks).
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
}

void PulseWaveIn::DropContext() {
    m_fdKindCount = 0;
    if (pa_context* context = std::exchange(m_context, nullptr)) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
}

}  // namespace

WaveInOpening OpenPulseWaveIn(const WaveInFormat& format, WaveInCallback callback) {
    auto device = std::make_unique<PulseWaveIn>(format, callback);
    bool serverPresent = false;
    std::string failure = device->Connect(serverPresent);
    if (!failure.empty()) {
        return {nullptr, std::move(failure), serverPresent};
    }
    return {std::move(device), {}, false};
}
