// The diagnostic output: lines for a developer watching the program, on standard error (Linux,
// debug_output.cpp) or to the debugger (Windows, debug_output_win32.cpp: OutputDebugStringW).
#pragma once

// Any thread: writes `text` (UTF-8) whole, unbuffered; `text` brings its own newline.
void OutputDebugLine(const char* text);
