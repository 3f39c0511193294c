#include "platform/debug_output.h"

#include <time.h>

#include <cstdio>

void OutputDebugLine(const char* text) {
    // Standard error is unbuffered, so a line is out whole before the call returns.
    std::fputs(text, stderr);
}

int64_t ThreadCpuTimeNs() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return int64_t{used.tv_sec} * 1'000'000'000 + used.tv_nsec;
}
