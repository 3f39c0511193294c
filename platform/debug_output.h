// The diagnostic output: lines for a developer watching the program, on standard error.
#pragma once

// Any thread: writes `text` to standard error as it is, unbuffered; `text` brings its own newline.
void OutputDebugLine(const char* text);
