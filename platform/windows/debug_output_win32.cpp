#include "platform/debug_output.h"

#include "platform/windows/win32_text.h"

void OutputDebugLine(const char* text) {
    // The debugger's output takes wide text; one call per line, so a debugger shows it whole.
    OutputDebugStringW(WidenUtf8(text).c_str());
}
