#include <gtest/gtest.h>

#include "tests/support/debug_output_capture.h"

void StartCapturingDebugOutput() {
    testing::internal::CaptureStderr();
}

std::string StopCapturingDebugOutput() {
    return testing::internal::GetCapturedStderr();
}
