// The diagnostic output: lines for a person watching the program, on standard error (Linux,
// linux/debug_output_stderr.cpp) or to the debugger (Windows, windows/debug_output_win32.cpp:
// OutputDebugStringW). Every line the program writes goes through OutputDebugLine: the
// diagnostic line, the sound input's news, the window system's failures, the command line's
// answers on stderr. A line is best effort: it never delays a frame or a close.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Main thread, first thing in main, before anything opens a file or starts a thread: makes the
// standard streams safe to use. On Linux, descriptors 0 to 2 that are closed are opened on
// /dev/null (else the next file opened, an X or a sound server's socket, would stand in for one);
// SIGPIPE is ignored (a reader that went away is then an error of the write, EPIPE); and standard
// error, where it is a pipe or a terminal, is opened anew for this process alone and made
// non-blocking, so that the caller's open file (a terminal shared with the shell) keeps its mode.
// Nothing to do on Windows, where a window program has no standard streams.
void PrepareStandardStreams();

// Any thread: writes `text` (UTF-8, bringing its own newline) whole or not at all, at once: a
// line that cannot be written now (a full pipe, a terminal paused with Ctrl+S) is dropped and
// counted, and the next line that goes out is preceded by one that says how many were dropped;
// once the reader has gone (EPIPE), nothing more is written. Never allocates; lines longer than
// 4 000 bytes are cut.
void OutputDebugLine(const char* text);

// Any thread: OutputDebugLine of "PROGRAM: `text`\n", PROGRAM being ProgramFileName().
void OutputProgramLine(std::string_view text);

// The program's file name as it was started, without folder or extension; the name its lines
// and message boxes go by.
std::string ProgramFileName();

// Any thread: the CPU time the calling thread has used since it started, in nanoseconds; for the
// cost figures of the latency-trace build.
int64_t ThreadCpuTimeNs();
