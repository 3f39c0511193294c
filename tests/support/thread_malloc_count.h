// Test support: counts the heap allocations one thread of the process makes, another thread's
// included (a sound library's audio thread, which runs no code of the test's own), by standing in
// for malloc, calloc and realloc in the whole test program (thread_malloc_count.cpp). Not in
// sanitizer builds, whose runtimes stand in for them already.
#pragma once

#include <sys/types.h>

#include <cstdint>

// True where the count works (not under AddressSanitizer or ThreadSanitizer).
bool ThreadMallocCountWorks();

// Starts counting the allocations of the thread with kernel id `tid` from 0; a tid of 0 stops.
// Any thread.
void WatchThreadMallocs(pid_t tid);

// Allocations the watched thread made since WatchThreadMallocs. Any thread.
int64_t WatchedThreadMallocs();
