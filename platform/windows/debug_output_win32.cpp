/*
 * Sends the program's text to the debugger as UTF-16, a program line going out through the debug
 * line with the executable's name in front, and reads that name and the calling thread's CPU time
 * from Windows.
 */
#include "platform/debug_output.h"

#include "platform/windows/win32_text.h"

void PrepareStandardStreams() {}

void OutputDebugLine(const char* text) {
    // The debugger's output takes wide text; one call per line, so a debugger shows it whole.
    OutputDebugStringW(WidenUtf8(text).c_str());
}

void OutputProgramLine(std::string_view text) {
    OutputDebugLine((ProgramFileName() + ": " + std::string(text) + "\n").c_str());
}

std::string ProgramFileName() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring_view name(path, length);
    // Without a separator, npos + 1 wraps to 0 and the whole text stays.
    name = name.substr(name.find_last_of(L"\\/") + 1);
    // Only the last extension goes: C:\bin\app.v2.exe gives app.v2; without a dot, npos keeps the
    // whole name.
    name = name.substr(0, name.find_last_of(L'.'));
    return NarrowToUtf8(name);
}

int64_t ThreadCpuTimeNs() {
    FILETIME created{}, exited{}, kernel{}, user{};
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto hundredsOfNs = [](const FILETIME& time) {
        // Widened to 64 bits before the shift, which would otherwise push the high half out of its
        // 32 bits.
        return int64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
    };
    // Kernel plus user time, in 100 ns units: 3 + 2 units give 500 ns. If the query fails, the
    // zeroed times give 0.
    return (hundredsOfNs(kernel) + hundredsOfNs(user)) * 100;
}
