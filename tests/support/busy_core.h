// Test support: a core kept busy, for bounds that must hold on a loaded machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// Keeps one core busy for as long as it lives, as another program would: the bounds hold on a
// machine whose other core is taken.
class BusyCore {
public:
    BusyCore()
        : m_thread([this] {
              volatile uint64_t spin = 0;
              while (!m_stop.load(std::memory_order_relaxed)) {
                  spin = spin + 1;
              }
          }) {}
    ~BusyCore() {
        m_stop = true;
        m_thread.join();
    }
    BusyCore(const BusyCore&) = delete;
    BusyCore& operator=(const BusyCore&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
