/*
 * Routes malloc, calloc and realloc through CountIfWatched before glibc does the work, with one
 * watched id and one count shared by all threads, so a single thread is watched at a time.
 */
#include "tests/support/thread_malloc_count.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

bool ThreadMallocCountWorks() {
    return false;
}
void WatchThreadMallocs(pid_t /*tid*/) {}
int64_t WatchedThreadMallocs() {
    return 0;
}

#else

// glibc's allocator under its internal names: calling malloc from its own replacement would
// recurse without end.
extern "C" void* __libc_malloc(size_t sizeBytes);
extern "C" void* __libc_calloc(size_t count, size_t sizeBytes);
extern "C" void* __libc_realloc(void* memory, size_t sizeBytes);

namespace {

std::atomic<pid_t> g_watchedTid{0};
std::atomic<int64_t> g_allocations{0};

void CountIfWatched() {
    // gettid is a system call: made only while a thread is watched.
    const pid_t watched = g_watchedTid.load(std::memory_order_relaxed);
    if (watched != 0 && gettid() == watched) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" void* malloc(size_t sizeBytes) {
    CountIfWatched();
    return __libc_malloc(sizeBytes);
}

extern "C" void* calloc(size_t count, size_t sizeBytes) {
    CountIfWatched();
    return __libc_calloc(count, sizeBytes);
}

extern "C" void* realloc(void* memory, size_t sizeBytes) {
    CountIfWatched();
    return __libc_realloc(memory, sizeBytes);
}

bool ThreadMallocCountWorks() {
    return true;
}

void WatchThreadMallocs(pid_t tid) {
    // Zeroed before the id is set, so no allocation of the newly watched thread is wiped. Stopping
    // with 0 clears the count too, so read it first.
    g_allocations = 0;
    g_watchedTid = tid;
}

int64_t WatchedThreadMallocs() {
    return g_allocations.load();
}

#endif
