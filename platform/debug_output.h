// The diagnostic output: lines for a developer watching the program, on standard error (Linux,
// linux/debug_output_stderr.cpp) or to the debugger (Windows, windows/debug_output_win32.cpp:
// OutputDebugStringW).
#pragma once

#include <cstdint>

// Any thread: writes `text` (UTF-8) whole, unbuffered; `text` brings its own newline.
void OutputDebugLine(const char* text);

// Any thread: the CPU time the calling thread has used since it started, in nanoseconds; for the
// cost figures of the latency-trace build.
int64_t ThreadCpuTimeNs();
