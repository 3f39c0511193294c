#include "platform/debug_output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The most one write carries: PIPE_BUF, which a pipe takes whole or not at all.
constexpr size_t MAX_WRITE_BYTES = PIPE_BUF;

// Standard error's state, guarded by `lock` (held only around one write that never waits).
struct ErrorOutput {
    std::mutex lock;
    bool isSocket = false;  // written with send(MSG_DONTWAIT): a socket cannot be opened anew
    bool closed = false;    // the reader went away: nothing more is written
    bool cut = false;       // the last write went out in part: its line wants ending
    int64_t dropped = 0;    // lines not written since the last one that was
};

ErrorOutput g_errorOutput;

}  // namespace

void PrepareStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // open() takes the lowest free descriptor: the closed one itself.
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) < 0) {
            break;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    struct stat status {};
    if (fstat(STDERR_FILENO, &status) != 0) {
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        g_errorOutput.isSocket = true;
        return;
    }
    // A file on disk never keeps a write waiting for long; a pipe or a terminal can, for ever. The
    // shell's open file is shared with us: making it non-blocking would change it for the shell
    // and every other program on it. Opening it anew gives a file of our own on the same pipe or
    // terminal, which takes the flag alone.
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
        return;
    }
    const int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        dup2(own, STDERR_FILENO);  // the copy is inherited as standard error again (no CLOEXEC)
        close(own);
    } else if (errno == ENXIO) {
        g_errorOutput.closed = true;  // a pipe whose reader has gone already
    }
}

void OutputDebugLine(const char* text) {
    ErrorOutput& output = g_errorOutput;
    const std::lock_guard guard(output.lock);
    if (output.closed) {
        return;
    }
    // One write for the whole: a pipe then takes all of it or none, and no other thread's line
    // comes between the note and its line.
    char buffer[MAX_WRITE_BYTES];
    size_t length = 0;
    if (output.cut) {
        buffer[length++] = '\n';
    }
    if (output.dropped > 0) {
        const int note = std::snprintf(buffer + length, sizeof buffer - length,
                                       "%s: %lld line%s dropped before this one: standard error was full\n",
                                       program_invocation_short_name, static_cast<long long>(output.dropped),
                                       output.dropped == 1 ? "" : "s");
        length = std::min(length + static_cast<size_t>(std::max(note, 0)), sizeof buffer - 1);
    }
    const size_t noteLength = length;
    const size_t textLength = std::min(std::strlen(text), sizeof buffer - length);
    std::memcpy(buffer + length, text, textLength);
    length += textLength;
    if (length == sizeof buffer) {
        buffer[length - 1] = '\n';  // a line cut to fit still ends as one
    }

    const ssize_t written = output.isSocket ? send(STDERR_FILENO, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : write(STDERR_FILENO, buffer, length);
    if (written == static_cast<ssize_t>(length)) {
        output.dropped = 0;
        output.cut = false;
        return;
    }
    if (written < 0 && errno == EPIPE) {
        output.closed = true;
        return;
    }
    // Nothing or a part went out (a terminal takes what fits): the line counts as dropped, and
    // a part of it wants a newline before the next.
    if (written > 0) {
        output.cut = true;
        if (static_cast<size_t>(written) >= noteLength) {
            output.dropped = 0;
        }
    }
    ++output.dropped;
}

void OutputProgramLine(std::string_view text) {
    char line[MAX_WRITE_BYTES];
    const int length = std::snprintf(line, sizeof line, "%s: %.*s\n", program_invocation_short_name,
                                     static_cast<int>(text.size()), text.data());
    if (length >= static_cast<int>(sizeof line)) {
        line[sizeof line - 2] = '\n';  // cut to fit, still a line
    }
    OutputDebugLine(line);
}

std::string ProgramFileName() {
    return program_invocation_short_name;
}

int64_t ThreadCpuTimeNs() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return int64_t{used.tv_sec} * 1'000'000'000 + used.tv_nsec;
}
