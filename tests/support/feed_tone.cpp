// Test tool for tests that cannot feed the private sound server themselves (the Windows build's,
// which run under Wine): feeds QUORIN_SOURCE_FIFO (scripts/with-sound-server) with a tone in real
// time while CMD runs, then stops, and returns CMD's exit status.
//
// Usage: quorin_feed_tone HZ AMPLITUDE CMD [ARGS...]  (the tone lasts 60 s, then silence)
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/tone_feeder.h"

extern char** environ;

int main(int argc, char** argv) {
    const char* fifo = std::getenv("QUORIN_SOURCE_FIFO");
    if (argc < 4 || fifo == nullptr) {
        std::fprintf(stderr, "usage: QUORIN_SOURCE_FIFO=FIFO %s HZ AMPLITUDE CMD [ARGS...]\n", argv[0]);
        return 2;
    }
    ToneFeeder feeder(
        fifo, MakeTone(std::stod(argv[1]), static_cast<int16_t>(std::stoi(argv[2])), FEEDER_RATE_HZ * 60),
        std::chrono::minutes(5));
    pid_t child = -1;
    if (posix_spawnp(&child, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
        std::fprintf(stderr, "%s: cannot run %s\n", argv[0], argv[3]);
        return 127;
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
