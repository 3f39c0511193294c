#include "platform/debug_output.h"

#include <cstdio>

void OutputDebugLine(const char* text) {
    // Standard error is unbuffered, so a line is out whole before the call returns.
    std::fputs(text, stderr);
}
