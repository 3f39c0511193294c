// Wave input over PipeWire's own API: a pw_stream recording the graph's default source, with no
// PulseAudio protocol in between.
//
// Two threads of libpipewire's run the device. The loop thread (a pw_thread_loop) talks to the
// daemon: the stream's state, the registry of nodes and links, the loss of the daemon. The data
// thread (the context's data loop) runs the stream's process callback: it takes the piece of
// sound the graph hands over each cycle, fills the queued buffers in order and hands each full one
// to the callback. The stream asks for 44 100 Hz s16 in buffer-sized cycles (node.latency); where
// the graph runs at another rate, PipeWire's adapter in this process resamples on the data thread,
// and the graph's largest cycle (2 048 samples by default) may be shorter than a buffer, so a
// buffer is then filled from two cycles.
//
// The session manager links the stream to the default source and moves it when the desktop's
// default changes or a mixer (pw-metadata, pactl through pipewire-pulse) chooses another; the
// device follows the stream's links in the registry and says on stderr which source it records
// from after a move. If the daemon goes away or the stream fails, the device is lost: it drops the
// partly filled buffer, lets go of the daemon and returns nothing more (the capture engine says so
// and opens anew).
//
// The stream's node carries who records and why, for patchbays, mixers and the session manager's
// policy: the desktop id, icon and version, the name "Spectrum input" and the role "Production".

#include <errno.h>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/debug_output.h"
#include "platform/linux/wave_input_backend.h"
#include "platform/program.h"

namespace {

constexpr int64_t CONNECT_LIMIT_NS =
    std::chrono::duration_cast<std::chrono::nanoseconds>(CONNECT_LIMIT).count();
// The recording's name and role, as the libpulse back end gives them ("Production": audio
// production and measuring tools, which the session manager neither ducks nor corks).
constexpr char STREAM_NAME[] = "Spectrum input";
constexpr char STREAM_ROLE[] = "Production";
constexpr char LOOP_THREAD_NAME[] = "wave-in-pw";
constexpr char DATA_THREAD_NAME[] = "wave-in-pw-data";

// A property of a registry global, or "" when it has none.
std::string Property(const spa_dict* properties, const char* key) {
    const char* value = properties != nullptr ? spa_dict_lookup(properties, key) : nullptr;
    return value != nullptr ? value : "";
}

uint32_t IdProperty(const spa_dict* properties, const char* key) {
    const std::string value = Property(properties, key);
    return value.empty() ? SPA_ID_INVALID : static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
}

class PipeWireWaveIn final : public WaveInDevice {
public:
    PipeWireWaveIn(const WaveInFormat& format, WaveInCallback callback)
        : WaveInDevice(callback),
          m_rateHz(static_cast<uint32_t>(format.sampleRateHz)),
          m_channels(static_cast<uint32_t>(format.channels)) {}

    ~PipeWireWaveIn() override { Close(); }

    // Capture thread: connects to the daemon and waits for its answer; with `audioRequired`, the
    // graph must also hold an audio node (a daemon that serves only video, beside a PulseAudio
    // server, is no sound input). Empty when it did, else why not, with `serverPresent` set when a
    // daemon is there but did not answer, turned us down or carries no audio.
    std::string Connect(bool audioRequired, bool& serverPresent);

    WaveInResult AddBuffer(WaveInBuffer& buffer) override {
        std::lock_guard guard(m_queueLock);
        return m_queue.Add(buffer);
    }

    WaveInResult Start() override;
    void Close() override;

private:
    struct Node {
        std::string name;
        std::string description;
        bool isSink = false;  // a sink's monitor ports are what a capture stream records from it
    };
    struct Link {
        uint32_t outputNode = SPA_ID_INVALID;
        uint32_t inputNode = SPA_ID_INVALID;
    };

    // Loop thread, or the capture thread holding the loop's lock.
    bool ConnectCore();
    void ConnectStream();
    void OnCoreDone(uint32_t id, int seq);
    void OnCoreError(uint32_t id, int res, const char* message);
    void OnGlobal(uint32_t id, const char* type, const spa_dict* properties);
    void OnGlobalRemove(uint32_t id);
    void OnStreamState(pw_stream_state state, const char* error);
    void FollowLinks();
    void Lose(const char* why);
    void OnLoss();
    void DropStream();
    void DropCore();
    // Data thread.
    void OnProcess();

    pw_loop* Loop() const { return pw_thread_loop_get_loop(m_loop); }

    const uint32_t m_rateHz;
    const uint32_t m_channels;

    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    spa_hook m_coreListener{};
    pw_registry* m_registry = nullptr;
    spa_hook m_registryListener{};
    pw_stream* m_stream = nullptr;
    spa_hook m_streamListener{};
    spa_source* m_lossEvent = nullptr;

    // Loop thread (and the capture thread under the loop's lock).
    int m_syncSeq = 0;
    bool m_running = false;                  // Connect has finished: a loss from now on is reported
    bool m_synced = false;                   // the daemon answered the sync sent at connection
    bool m_coreLost = false;                 // the connection to the daemon broke
    std::string m_coreError;                 // what the daemon said when it turned us down at connection
    bool m_started = false;                  // Start came
    uint32_t m_bufferSamples = 0;            // the stream's cycle asked for: one buffer's worth
    uint32_t m_streamNode = SPA_ID_INVALID;  // the stream's own node in the graph
    uint32_t m_sourceNode = SPA_ID_INVALID;  // the node it records from, as last seen
    std::map<uint32_t, Node> m_audioNodes;   // by global id
    std::map<uint32_t, Link> m_links;        // by global id

    bool m_dataThreadNamed = false;  // data thread

    // Raised when what the partly filled buffer holds must not be continued: the stream left its
    // source, or a piece was missed. The data thread acts on it before the next fill.
    std::atomic<bool> m_discardWanted{false};
    // Guards m_queue. The data thread holds it around every fill, callback included, and the
    // callback takes it again to queue a buffer anew; the data thread never waits for it.
    std::recursive_mutex m_queueLock;
};

std::string PipeWireWaveIn::Connect(bool audioRequired, bool& serverPresent) {
    serverPresent = false;
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    if (m_channels > SPA_AUDIO_MAX_CHANNELS) {
        return "PipeWire records at most " + std::to_string(SPA_AUDIO_MAX_CHANNELS) + " channels";
    }
    m_loop = pw_thread_loop_new(LOOP_THREAD_NAME, nullptr);
    if (m_loop != nullptr) {
        // Who records, for the client object; each stream carries the same. The real-time
        // configuration has the data thread ask for real-time scheduling (directly, or through
        // RTKit, where the system allows it): the graph hands each cycle's sound over once and
        // keeps none of it for a thread that comes late, so a cycle missed on a busy machine
        // would be missing from the middle of a block.
        m_context = pw_context_new(Loop(),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_APP_NAME,
                                                     program_invocation_short_name, PW_KEY_APP_ID,
                                                     PROGRAM_APP_ID, PW_KEY_APP_ICON_NAME, PROGRAM_APP_ID,
                                                     PW_KEY_APP_VERSION, PROGRAM_VERSION, nullptr),
                                   0);
    }
    if (m_context == nullptr || pw_thread_loop_start(m_loop) < 0) {
        return "no PipeWire daemon answered (PipeWire's client library could not start)";
    }
    pw_thread_loop_lock(m_loop);
    m_lossEvent = pw_loop_add_event(
        Loop(), [](void* self, uint64_t) { static_cast<PipeWireWaveIn*>(self)->OnLoss(); }, this);
    // Nothing listens where the daemon's socket would be: the connection fails at once.
    const bool connected = m_lossEvent != nullptr && ConnectCore();
    if (connected) {
        timespec deadline{};
        pw_thread_loop_get_time(m_loop, &deadline, CONNECT_LIMIT_NS);
        while (!m_synced && !m_coreLost && pw_thread_loop_timed_wait_full(m_loop, &deadline) == 0) {
        }
    }
    const bool answered = connected && m_synced && !m_coreLost;
    const bool carriesAudio = !m_audioNodes.empty();
    m_running = answered && (carriesAudio || !audioRequired);
    const std::string coreError = m_coreError;
    pw_thread_loop_unlock(m_loop);
    if (!connected) {
        return "no PipeWire daemon answered";
    }
    if (!answered) {
        // A daemon is there: stopped, hung, or turning us away.
        serverPresent = true;
        return coreError.empty() ? "the PipeWire daemon did not answer within " +
                                       std::to_string(CONNECT_LIMIT.count()) + " s"
                                 : "the PipeWire daemon turned the connection down (" + coreError + ")";
    }
    if (audioRequired && !carriesAudio) {
        // It may serve only video beside a PulseAudio server, or be the desktop's sound server
        // whose session manager has not yet made its devices: ALSA is no input beside it.
        serverPresent = true;
        return "the PipeWire daemon that answered carries no audio";
    }
    return {};
}

bool PipeWireWaveIn::ConnectCore() {
    m_synced = false;
    m_coreLost = false;
    m_core = pw_context_connect(m_context, nullptr, 0);
    if (m_core == nullptr) {
        return false;
    }
    static constexpr pw_core_events CORE_EVENTS = {
        .version = PW_VERSION_CORE_EVENTS,
        .info = nullptr,
        .done = [](void* self, uint32_t id,
                   int seq) { static_cast<PipeWireWaveIn*>(self)->OnCoreDone(id, seq); },
        .ping = nullptr,
        .error =
            [](void* self, uint32_t id, int, int res, const char* message) {
                static_cast<PipeWireWaveIn*>(self)->OnCoreError(id, res, message);
            },
        .remove_id = nullptr,
        .bound_id = nullptr,
        .add_mem = nullptr,
        .remove_mem = nullptr,
    };
    pw_core_add_listener(m_core, &m_coreListener, &CORE_EVENTS, this);
    m_registry = pw_core_get_registry(m_core, PW_VERSION_REGISTRY, 0);
    if (m_registry != nullptr) {
        static constexpr pw_registry_events REGISTRY_EVENTS = {
            .version = PW_VERSION_REGISTRY_EVENTS,
            .global =
                [](void* self, uint32_t id, uint32_t, const char* type, uint32_t,
                   const spa_dict* properties) {
                    static_cast<PipeWireWaveIn*>(self)->OnGlobal(id, type, properties);
                },
            .global_remove = [](void* self,
                                uint32_t id) { static_cast<PipeWireWaveIn*>(self)->OnGlobalRemove(id); },
        };
        pw_registry_add_listener(m_registry, &m_registryListener, &REGISTRY_EVENTS, this);
    }
    // The daemon answers the sync after it has announced every global to the registry.
    m_syncSeq = pw_core_sync(m_core, PW_ID_CORE, 0);
    return true;
}

WaveInResult PipeWireWaveIn::Start() {
    pw_thread_loop_lock(m_loop);
    if (!m_started) {
        m_started = true;
        {
            // The graph hands over one buffer's worth a cycle where it can.
            std::lock_guard guard(m_queueLock);
            m_bufferSamples =
                m_queue.BytesToFillOldest() / static_cast<uint32_t>(sizeof(int16_t) * m_channels);
        }
        if (m_core != nullptr && !m_coreLost) {
            ConnectStream();
        }
    }
    pw_thread_loop_unlock(m_loop);
    return WaveInResult::OK;
}

void PipeWireWaveIn::ConnectStream() {
    const uint32_t cycleSamples = m_bufferSamples > 0 ? m_bufferSamples : m_rateHz / 20;
    const std::string description = std::string(program_invocation_short_name) + ": " + STREAM_NAME;
    pw_properties* properties =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                          STREAM_ROLE, PW_KEY_MEDIA_NAME, STREAM_NAME, PW_KEY_NODE_NAME,
                          program_invocation_short_name, PW_KEY_NODE_DESCRIPTION, description.c_str(),
                          PW_KEY_APP_NAME, program_invocation_short_name, PW_KEY_APP_ID, PROGRAM_APP_ID,
                          PW_KEY_APP_ICON_NAME, PROGRAM_APP_ID, PW_KEY_APP_VERSION, PROGRAM_VERSION, nullptr);
    pw_properties_setf(properties, PW_KEY_NODE_LATENCY, "%u/%u", cycleSamples, m_rateHz);
    m_stream = pw_stream_new(m_core, STREAM_NAME, properties);
    if (m_stream == nullptr) {
        Lose("PipeWire made no stream");
        return;
    }
    static constexpr pw_stream_events STREAM_EVENTS = {
        .version = PW_VERSION_STREAM_EVENTS,
        .destroy = nullptr,
        .state_changed =
            [](void* self, pw_stream_state, pw_stream_state state, const char* error) {
                static_cast<PipeWireWaveIn*>(self)->OnStreamState(state, error);
            },
        .control_info = nullptr,
        .io_changed = nullptr,
        .param_changed = nullptr,
        .add_buffer = nullptr,
        .remove_buffer = nullptr,
        .process = [](void* self) { static_cast<PipeWireWaveIn*>(self)->OnProcess(); },
        .drained = nullptr,
        .command = nullptr,
        .trigger_done = nullptr,
    };
    pw_stream_add_listener(m_stream, &m_streamListener, &STREAM_EVENTS, this);

    std::array<uint8_t, 512> podBytes{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes.data(), static_cast<uint32_t>(podBytes.size()));
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_S16;
    format.rate = m_rateHz;
    format.channels = m_channels;
    if (m_channels == 1) {
        format.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
        format.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    const spa_pod* parameters[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    // The process callback runs on the data thread itself: one wake-up a cycle, not two.
    const int result = pw_stream_connect(
        m_stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        parameters, 1);
    if (result < 0) {
        Lose(spa_strerror(result));
    }
}

void PipeWireWaveIn::OnCoreDone(uint32_t id, int seq) {
    if (id == PW_ID_CORE && seq == m_syncSeq) {
        m_synced = true;
        pw_thread_loop_signal(m_loop, false);
    }
}

void PipeWireWaveIn::OnCoreError(uint32_t id, int res, const char* message) {
    // An error about the connection itself: the daemon has gone. (The stream's own errors come
    // through its state.)
    if (id != PW_ID_CORE || res != -EPIPE) {
        return;
    }
    const char* why = message != nullptr && *message != '\0' ? message : spa_strerror(res);
    m_coreLost = true;
    if (!m_running) {
        m_coreError = why;
        pw_thread_loop_signal(m_loop, false);  // ends the wait at open
        return;
    }
    Lose(why);
}

void PipeWireWaveIn::OnGlobal(uint32_t id, const char* type, const spa_dict* properties) {
    if (std::string_view(type) == PW_TYPE_INTERFACE_Node) {
        const std::string mediaClass = Property(properties, PW_KEY_MEDIA_CLASS);
        if (mediaClass.starts_with("Audio/")) {
            // Described as pipewire-pulse describes it to PulseAudio clients.
            Node& node = m_audioNodes[id];
            node.name = Property(properties, PW_KEY_NODE_NAME);
            for (const char* key : {PW_KEY_NODE_DESCRIPTION, PW_KEY_NODE_NICK, PW_KEY_NODE_NAME}) {
                if (node.description.empty()) {
                    node.description = Property(properties, key);
                }
            }
            node.isSink = mediaClass == "Audio/Sink";
        }
    } else if (std::string_view(type) == PW_TYPE_INTERFACE_Link) {
        m_links[id] = {IdProperty(properties, PW_KEY_LINK_OUTPUT_NODE),
                       IdProperty(properties, PW_KEY_LINK_INPUT_NODE)};
        FollowLinks();
    }
}

void PipeWireWaveIn::OnGlobalRemove(uint32_t id) {
    m_audioNodes.erase(id);
    const auto link = m_links.find(id);
    if (link != m_links.end()) {
        if (link->second.inputNode == m_streamNode && m_streamNode != SPA_ID_INVALID) {
            // The sound that came through this link stops here: the next is another stretch.
            m_discardWanted = true;
        }
        m_links.erase(link);
    }
}

void PipeWireWaveIn::FollowLinks() {
    if (m_streamNode == SPA_ID_INVALID) {
        return;
    }
    const auto link = std::find_if(m_links.begin(), m_links.end(), [this](const auto& entry) {
        return entry.second.inputNode == m_streamNode;
    });
    if (link == m_links.end() || link->second.outputNode == m_sourceNode) {
        return;
    }
    const bool moved = m_sourceNode != SPA_ID_INVALID;
    m_sourceNode = link->second.outputNode;
    if (!moved) {
        return;  // the first source the stream was linked to
    }
    // What arrives from now on is another source's sound: a buffer never holds both.
    m_discardWanted = true;
    // Named as a PulseAudio client sees it, so the line is the same whichever way quorin records:
    // a sink records through its monitor.
    const auto node = m_audioNodes.find(m_sourceNode);
    if (node == m_audioNodes.end() || node->second.name.empty()) {
        OutputProgramLine("sound input moved to another source");
    } else if (node->second.isSink) {
        OutputProgramLine("sound input moved to Monitor of " + node->second.description + " (" +
                          node->second.name + ".monitor)");
    } else {
        OutputProgramLine("sound input moved to " + node->second.description + " (" + node->second.name +
                          ")");
    }
}

void PipeWireWaveIn::OnStreamState(pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) {
        Lose(error != nullptr ? error : "stream error");
        return;
    }
    if (m_streamNode == SPA_ID_INVALID &&
        (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
        m_streamNode = pw_stream_get_node_id(m_stream);
        FollowLinks();
    }
}

void PipeWireWaveIn::OnProcess() {
    if (!m_dataThreadNamed) {
        // The data thread is the audio thread: named so that it can be told apart from the
        // loop's. (libpipewire may start it only once a stream needs it.)
        pthread_setname_np(pthread_self(), DATA_THREAD_NAME);
        m_dataThreadNamed = true;
    }
    // The capture thread may hold the queue for a moment (queueing a buffer): the sound that comes
    // meanwhile is dropped, and with it what the partly filled buffer holds, rather than waiting.
    std::unique_lock queueLock(m_queueLock, std::try_to_lock);
    for (pw_buffer* buffer; (buffer = pw_stream_dequeue_buffer(m_stream)) != nullptr;) {
        const spa_data& data = buffer->buffer->datas[0];
        if (!queueLock.owns_lock()) {
            m_discardWanted = true;
        } else {
            if (m_discardWanted.exchange(false)) {
                m_queue.DiscardPartial();
            }
            if (data.data != nullptr && data.chunk != nullptr) {
                const uint32_t offset = std::min(data.chunk->offset, data.maxsize);
                const uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
                m_queue.Fill({static_cast<const std::byte*>(data.data) + offset, size}, this, m_callback);
            }
        }
        pw_stream_queue_buffer(m_stream, buffer);
    }
}

void PipeWireWaveIn::Lose(const char* why) {
    ReportLoss(why);
    // The stream or the core may be inside its own callback: they are let go of on the loop's
    // next turn.
    pw_loop_signal_event(Loop(), m_lossEvent);
}

void PipeWireWaveIn::OnLoss() {
    DropStream();
    DropCore();
}

void PipeWireWaveIn::DropStream() {
    m_streamNode = SPA_ID_INVALID;
    m_sourceNode = SPA_ID_INVALID;
    if (m_stream != nullptr) {
        // No callback of ours may run for a stream we let go of, not even for its disconnection;
        // disconnecting takes the stream off the data thread before it returns.
        spa_hook_remove(&m_streamListener);
        pw_stream_destroy(m_stream);
        m_stream = nullptr;
    }
}

void PipeWireWaveIn::DropCore() {
    m_audioNodes.clear();
    m_links.clear();
    if (m_registry != nullptr) {
        spa_hook_remove(&m_registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m_registry));
        m_registry = nullptr;
    }
    if (m_core != nullptr) {
        spa_hook_remove(&m_coreListener);
        pw_core_disconnect(m_core);
        m_core = nullptr;
    }
}

void PipeWireWaveIn::Close() {
    if (m_loop == nullptr) {
        return;
    }
    // Nothing here waits for the daemon: the messages that end the stream and the connection are
    // written without waiting for an answer, and the two threads only ever wait for their own
    // work.
    pw_thread_loop_lock(m_loop);
    DropStream();
    DropCore();
    if (m_lossEvent != nullptr) {
        pw_loop_destroy_source(Loop(), m_lossEvent);
        m_lossEvent = nullptr;
    }
    pw_thread_loop_unlock(m_loop);
    pw_thread_loop_stop(m_loop);
    if (m_context != nullptr) {
        pw_context_destroy(m_context);
        m_context = nullptr;
    }
    pw_thread_loop_destroy(m_loop);
    m_loop = nullptr;
}

}  // namespace

WaveInOpening OpenPipeWireWaveIn(const WaveInFormat& format, WaveInCallback callback, bool audioRequired) {
    auto device = std::make_unique<PipeWireWaveIn>(format, callback);
    bool serverPresent = false;
    std::string failure = device->Connect(audioRequired, serverPresent);
    if (!failure.empty()) {
        return {nullptr, std::move(failure), serverPresent};
    }
    return {std::move(device), {}, false};
}
