#include "platform/debug_output.h"

#include "platform/windows/win32_text.h"

void OutputDebugLine(const char* text) {
    // The debugger's output takes wide text; one call per line, so a debugger shows it whole.
    OutputDebugStringW(WidenUtf8(text).c_str());
}

int64_t ThreadCpuTimeNs() {
    FILETIME created{}, exited{}, kernel{}, user{};
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto hundredsOfNs = [](const FILETIME& time) {
        return int64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
    };
    return (hundredsOfNs(kernel) + hundredsOfNs(user)) * 100;
}
