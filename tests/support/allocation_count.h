// Counts the test program's calls of operator new (allocation_count.cpp replaces it), on one
// thread and while an AllocationCount lives.
#pragma once

#include <cstdint>

class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    // Allocations since this count began.
    int64_t Count() const;
};
