// An eventfd: one thread makes it readable, another one's poll wakes. For the Linux back ends only.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

class EventFd {
public:
    // Non-blocking, not inherited by child processes; Fd() is negative when none could be made.
    EventFd() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    int Fd() const { return m_fd; }

    // Any thread, a signal handler included: makes the descriptor readable. Never blocks.
    void Signal() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_fd, &one, sizeof(one));
    }

    // Makes it unreadable again.
    void Clear() const {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(m_fd, &count, sizeof(count));
    }

private:
    int m_fd;
};
