#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

namespace quillmar {

class WallClock;

// Ctrl-C, or a kill from a line controller, calls every update off at its
// next wait so that each lets its port (and its lock) go instead of dying
// holding it. Construct it before any other thread starts: the signals are
// blocked in the constructing thread and every thread started after it. A
// signal ignored when the process started is left ignored.
class StopSignals
{
public:
    explicit StopSignals(WallClock &clock);
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // The signal that stopped the updates, 0 while none has.
    int stoppedBy() const { return m_stoppedBy; }
    // How many stop signals have come.
    int count() const { return m_count; }

    // From now on each signal goes to handler (with how many have come, from
    // 1) instead of calling the clock off: the automatic loop stops taking
    // boards at the first and calls its updates off at the second.
    void divert(std::function<void(int nth)> handler);

private:
    sigset_t m_signals;
    int m_wake = 0; // a signal in the set, to wake the watcher with at the end
    std::atomic<int> m_stoppedBy{0};
    std::atomic<int> m_count{0};
    std::mutex m_handlerMutex;
    std::function<void(int nth)> m_handler;
    std::atomic<bool> m_finishing{false};
    std::thread m_watcher;
};

} // namespace quillmar
