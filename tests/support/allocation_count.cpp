#include "tests/support/allocation_count.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {
int64_t g_allocations = 0;
bool g_counting = false;
}  // namespace

void* operator new(std::size_t sizeBytes) {
    g_allocations += g_counting ? 1 : 0;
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

AllocationCount::AllocationCount() {
    g_allocations = 0;
    g_counting = true;
}

AllocationCount::~AllocationCount() {
    g_counting = false;
}

int64_t AllocationCount::Count() const {
    return g_allocations;
}
