// The diagnostic output: lines for a developer watching the program, on standard error (Linux,
// linux/debug_output_stderr.cpp) or to the debugger (Windows, windows/debug_output_win32.cpp:
// OutputDebugStringW).
#pragma once

// Any thread: writes `text` (UTF-8) whole, unbuffered; `text` brings its own newline.
void OutputDebugLine(const char* text);
