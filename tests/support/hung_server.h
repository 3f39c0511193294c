// Test support: a sound server that hangs, as a socket of the test's own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// A sound server that accepts every connection and never answers, as a hung one does: a Unix
// socket of the test's own, and a thread that accepts and holds each connection without a word.
class HungServer {
public:
    explicit HungServer(const std::filesystem::path& folder) : m_path(folder / "hung.sock") {
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        m_listening = m_listener >= 0 &&
                      bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      listen(m_listener, 64) == 0;
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd ready{.fd = m_listener, .events = POLLIN, .revents = 0};
                if (poll(&ready, 1, 20) == 1) {
                    const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (connection >= 0) {
                        m_connections.push_back(connection);
                        ++m_accepted;
                    }
                }
            }
        });
    }
    ~HungServer() {
        m_stop = true;
        m_thread.join();
        for (const int connection : m_connections) {
            close(connection);
        }
        close(m_listener);
    }
    HungServer(const HungServer&) = delete;
    HungServer& operator=(const HungServer&) = delete;

    bool Listening() const { return m_listening; }
    // As PULSE_SERVER names it; PIPEWIRE_REMOTE names the Path() itself.
    std::string Address() const { return "unix:" + m_path.string(); }
    const std::filesystem::path& Path() const { return m_path; }
    // Connections accepted so far. Any thread.
    int Accepted() const { return m_accepted; }

private:
    std::filesystem::path m_path;
    int m_listener = -1;
    bool m_listening = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::vector<int> m_connections;  // the accepting thread's
    std::thread m_thread;
};
