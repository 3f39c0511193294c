/*
 * Serves the program's allocations from malloc and free, and adds each one to the innermost living
 * count of the calling thread, found through a thread-local pointer.
 */
#include "tests/support/allocation_count.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {
thread_local AllocationCount* t_count = nullptr;
}  // namespace

void* operator new(std::size_t sizeBytes) {
    if (t_count != nullptr) {
        ++t_count->m_count;
    }
    // malloc may return null for zero bytes, which would be taken for a failure here, so at least
    // one is requested.
    if (void* memory = std::malloc(std::max<std::size_t>(sizeBytes, 1))) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t /*sizeBytes*/) noexcept {
    std::free(memory);
}

AllocationCount::AllocationCount() : m_outer(t_count) {
    t_count = this;
}

AllocationCount::~AllocationCount() {
    t_count = m_outer;
}
