// Counts calls of operator new, which allocation_count.cpp replaces for the whole test program:
// those made on the thread that made a count, while the count lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class AllocationCount {
public:
    // Starts counting on this thread; a count made while another lives on the thread takes over
    // until it goes.
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    // Allocations since this count began. Any thread.
    int64_t Count() const { return m_count; }

private:
    friend void* operator new(std::size_t sizeBytes);

    std::atomic<int64_t> m_count{0};
    AllocationCount* m_outer;
};
