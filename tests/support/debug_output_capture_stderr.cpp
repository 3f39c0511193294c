#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/debug_output_capture.h"

void StartCapturingDebugOutput() {
    testing::internal::CaptureStderr();
}

// Standard error is the file GoogleTest caught it in: read from its start.
std::string DebugOutputSoFar() {
    std::ifstream caught("/proc/self/fd/2", std::ios::binary);
    return {std::istreambuf_iterator<char>(caught), std::istreambuf_iterator<char>()};
}

std::string StopCapturingDebugOutput() {
    return testing::internal::GetCapturedStderr();
}
