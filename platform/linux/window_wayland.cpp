#include "platform/linux/window_wayland.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <array>
#include <cstring>
#include <string_view>

namespace {

// Enough for the compositor to hold one buffer on the screen and one just committed while the
// next frame is drawn in the third.
constexpr int32_t BUFFER_COUNT = 3;

// The first version of wl_surface with damage in buffer pixels.
constexpr uint32_t SURFACE_DAMAGE_BUFFER_SINCE = 4;

}  // namespace

// Destroyed in reverse order of making: the frame callback, the buffers and the pool, the shared
// memory, and last the queue their events came to.
struct ShmWindowImageWayland::Parts {
    struct Buffer {
        wl_buffer* buffer = nullptr;
        uint32_t* pixels = nullptr;
        bool held = false;  // committed, and not yet released by the compositor
    };

    wl_display* display = nullptr;
    wl_surface* surface = nullptr;
    wl_event_queue* queue = nullptr;
    wl_shm* shm = nullptr;
    int memoryFd = -1;
    void* memory = MAP_FAILED;
    size_t memoryBytes = 0;
    wl_shm_pool* pool = nullptr;
    std::array<Buffer, BUFFER_COUNT> buffers{};
    int32_t widthPx = 0;
    int32_t heightPx = 0;
    int32_t scale = 1;
    wl_callback* frameCallback = nullptr;  // the last commit's, until the compositor has shown it
    int32_t handedOut = -1;                // the buffer NextBuffer gave for the frame being drawn
    int32_t waiting = -1;                  // a finished frame kept for the frame callback
    bool committed = false;                // a picture has gone to the surface

    ~Parts() {
        if (frameCallback) {
            wl_callback_destroy(frameCallback);
        }
        for (Buffer& buffer : buffers) {
            if (buffer.buffer) {
                wl_buffer_destroy(buffer.buffer);
            }
        }
        if (pool) {
            wl_shm_pool_destroy(pool);
        }
        if (shm) {
            wl_shm_destroy(shm);
        }
        if (memory != MAP_FAILED) {
            munmap(memory, memoryBytes);
        }
        if (memoryFd >= 0) {
            close(memoryFd);
        }
        if (queue) {
            wl_event_queue_destroy(queue);
        }
    }

    // Attaches buffer `index`, damages all of it, asks for the frame callback and commits, without
    // waiting for the compositor.
    void Commit(int32_t index) {
        if (!committed) {
            wl_surface_set_buffer_scale(surface, scale);
        }
        Buffer& buffer = buffers[static_cast<size_t>(index)];
        wl_surface_attach(surface, buffer.buffer, 0, 0);
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(surface)) >= SURFACE_DAMAGE_BUFFER_SINCE) {
            wl_surface_damage_buffer(surface, 0, 0, widthPx, heightPx);
        } else {
            wl_surface_damage(surface, 0, 0, widthPx / scale, heightPx / scale);
        }
        frameCallback = wl_surface_frame(surface);
        wl_callback_add_listener(frameCallback, &FRAME_LISTENER, this);
        wl_surface_commit(surface);
        buffer.held = true;
        committed = true;
        // What the socket cannot take now goes with SDL's own flush before it waits for events.
        wl_display_flush(display);
    }

    static void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                         uint32_t /*version*/) {
        auto* parts = static_cast<Parts*>(data);
        if (std::string_view(interface) == wl_shm_interface.name && !parts->shm) {
            parts->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        }
    }
    static void OnGlobalRemove(void* /*data*/, wl_registry* /*registry*/, uint32_t /*name*/) {}

    // The compositor has shown the last commit: the frame kept for this moment goes out now.
    static void OnFrameDone(void* data, wl_callback* callback, uint32_t /*timeMs*/) {
        auto* parts = static_cast<Parts*>(data);
        wl_callback_destroy(callback);
        parts->frameCallback = nullptr;
        if (parts->waiting >= 0) {
            const int32_t index = parts->waiting;
            parts->waiting = -1;
            parts->Commit(index);
        }
    }

    static void OnRelease(void* data, wl_buffer* released) {
        auto* parts = static_cast<Parts*>(data);
        for (Buffer& buffer : parts->buffers) {
            if (buffer.buffer == released) {
                buffer.held = false;
            }
        }
    }

    static constexpr wl_registry_listener REGISTRY_LISTENER = {OnGlobal, OnGlobalRemove};
    static constexpr wl_callback_listener FRAME_LISTENER = {OnFrameDone};
    static constexpr wl_buffer_listener BUFFER_LISTENER = {OnRelease};
};

ShmWindowImageWayland::ShmWindowImageWayland(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) {}

ShmWindowImageWayland::~ShmWindowImageWayland() = default;

std::unique_ptr<ShmWindowImageWayland> ShmWindowImageWayland::Create(SDL_Window* window, int32_t widthPx,
                                                                     int32_t heightPx, int32_t scale) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_WAYLAND ||
        widthPx <= 0 || heightPx <= 0 || scale <= 0) {
        return nullptr;
    }
    auto parts = std::make_unique<Parts>();
    parts->display = info.info.wl.display;
    parts->surface = info.info.wl.surface;
    parts->widthPx = widthPx;
    parts->heightPx = heightPx;
    parts->scale = scale;

    // The shared memory global is bound through a registry on the picture's own queue, so that the
    // round trip for it and the buffers' events never run SDL's handlers from here.
    parts->queue = wl_display_create_queue(parts->display);
    if (!parts->queue) {
        return nullptr;
    }
    auto* display = static_cast<wl_display*>(wl_proxy_create_wrapper(parts->display));
    if (!display) {
        return nullptr;
    }
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(display), parts->queue);
    wl_registry* registry = wl_display_get_registry(display);
    wl_proxy_wrapper_destroy(display);
    wl_registry_add_listener(registry, &Parts::REGISTRY_LISTENER, parts.get());
    const int roundTrip = wl_display_roundtrip_queue(parts->display, parts->queue);
    wl_registry_destroy(registry);
    if (roundTrip < 0 || !parts->shm) {
        return nullptr;
    }

    const int32_t strideBytes = widthPx * 4;
    const size_t bufferBytes = static_cast<size_t>(strideBytes) * static_cast<size_t>(heightPx);
    parts->memoryBytes = bufferBytes * BUFFER_COUNT;
    parts->memoryFd = memfd_create("quorin-window", MFD_CLOEXEC);
    if (parts->memoryFd < 0 || ftruncate(parts->memoryFd, static_cast<off_t>(parts->memoryBytes)) != 0) {
        return nullptr;
    }
    parts->memory = mmap(nullptr, parts->memoryBytes, PROT_READ | PROT_WRITE, MAP_SHARED, parts->memoryFd, 0);
    if (parts->memory == MAP_FAILED) {
        return nullptr;
    }
    // White, as the dialog's background, until the first frame.
    std::memset(parts->memory, 0xFF, parts->memoryBytes);
    parts->pool = wl_shm_create_pool(parts->shm, parts->memoryFd, static_cast<int32_t>(parts->memoryBytes));
    for (int32_t i = 0; i < BUFFER_COUNT; ++i) {
        Parts::Buffer& buffer = parts->buffers[static_cast<size_t>(i)];
        const size_t offsetBytes = bufferBytes * static_cast<size_t>(i);
        // XRGB8888 is 0x00RRGGBB in the host's byte order, the surface's own layout; every
        // compositor supports it.
        buffer.buffer = wl_shm_pool_create_buffer(parts->pool, static_cast<int32_t>(offsetBytes), widthPx,
                                                  heightPx, strideBytes, WL_SHM_FORMAT_XRGB8888);
        buffer.pixels = reinterpret_cast<uint32_t*>(static_cast<char*>(parts->memory) + offsetBytes);
        wl_buffer_add_listener(buffer.buffer, &Parts::BUFFER_LISTENER, parts.get());
    }
    return std::unique_ptr<ShmWindowImageWayland>(new ShmWindowImageWayland(std::move(parts)));
}

int32_t ShmWindowImageWayland::BufferCount() const {
    return BUFFER_COUNT;
}

uint32_t* ShmWindowImageWayland::Pixels(int32_t index) const {
    return m_parts->buffers[static_cast<size_t>(index)].pixels;
}

int32_t ShmWindowImageWayland::NextBuffer() {
    Parts& parts = *m_parts;
    // The releases that SDL's event loop has read off the connection since the last frame.
    wl_display_dispatch_queue_pending(parts.display, parts.queue);
    parts.handedOut = -1;
    if (parts.waiting >= 0) {
        // The compositor never had it, and the new frame takes its place.
        parts.handedOut = parts.waiting;
        parts.waiting = -1;
        return parts.handedOut;
    }
    for (int32_t i = 0; i < BUFFER_COUNT; ++i) {
        if (!parts.buffers[static_cast<size_t>(i)].held) {
            parts.handedOut = i;
            break;
        }
    }
    return parts.handedOut;
}

void ShmWindowImageWayland::Show() {
    Parts& parts = *m_parts;
    if (parts.handedOut < 0) {
        return;
    }
    if (parts.frameCallback) {
        parts.waiting = parts.handedOut;
    } else {
        parts.Commit(parts.handedOut);
    }
    parts.handedOut = -1;
}

void ShmWindowImageWayland::ShowAgain() {
    if (!m_parts->committed) {
        m_parts->Commit(0);
    }
}
