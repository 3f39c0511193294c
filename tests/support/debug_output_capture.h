// Test support: what the code under test writes through OutputDebugLine, caught in the test's
// own process: standard error on Linux, the debugger output (OutputDebugStringW) on Windows.
#pragma once

#include <string>

// Test thread: starts catching the diagnostic output; no capture may be running already.
void StartCapturingDebugOutput();

// Test thread: what was written since the start, the catching going on.
std::string DebugOutputSoFar();

// Test thread: stops catching and returns what was written since the start.
std::string StopCapturingDebugOutput();
