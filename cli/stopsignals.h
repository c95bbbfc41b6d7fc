#pragma once

#include <atomic>
#include <csignal>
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

private:
    sigset_t m_signals;
    int m_wake = 0; // a signal in the set, to wake the watcher with at the end
    std::atomic<int> m_stoppedBy{0};
    std::atomic<bool> m_finishing{false};
    std::thread m_watcher;
};

} // namespace quillmar
