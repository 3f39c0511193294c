// OutputDebugStringW raises an exception that a debugger, when there is one, takes as the text; a
// vectored handler of the process's own sees it first and takes the text in its place.

#include <windows.h>

#include <mutex>

#include "platform/windows/win32_text.h"
#include "tests/support/debug_output_capture.h"

#ifndef DBG_PRINTEXCEPTION_WIDE_C
#define DBG_PRINTEXCEPTION_WIDE_C 0x4001000AL
#endif

namespace {

std::mutex g_lock;
std::string g_captured;
void* g_handler = nullptr;

// Any thread that writes debugger output. The wide form (Windows 10 and later) carries the
// length in characters with the terminator, then the text; the narrow form, which Windows raises
// only when nobody took the wide one, carries the same in bytes. Either is taken once.
LONG CALLBACK CatchDebugString(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.NumberParameters < 2 ||
        (record.ExceptionCode != DBG_PRINTEXCEPTION_WIDE_C && record.ExceptionCode != DBG_PRINTEXCEPTION_C)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const size_t length = record.ExceptionInformation[0] > 0 ? record.ExceptionInformation[0] - 1 : 0;
    const std::lock_guard guard(g_lock);
    if (record.ExceptionCode == DBG_PRINTEXCEPTION_WIDE_C) {
        g_captured +=
            NarrowToUtf8({reinterpret_cast<const wchar_t*>(record.ExceptionInformation[1]), length});
    } else {
        g_captured.append(reinterpret_cast<const char*>(record.ExceptionInformation[1]), length);
    }
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

void StartCapturingDebugOutput() {
    g_captured.clear();
    g_handler = AddVectoredExceptionHandler(1, CatchDebugString);
}

std::string DebugOutputSoFar() {
    const std::lock_guard guard(g_lock);
    return g_captured;
}

std::string StopCapturingDebugOutput() {
    RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
    const std::lock_guard guard(g_lock);
    return g_captured;
}
