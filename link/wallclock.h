#pragma once

#include "channel.h"

#include <condition_variable>
#include <mutex>

namespace quillmar {

// Thrown out of a sleep once the update has been called off, so that the
// sequence unwinds from wherever it waits; the worker catches it.
struct UpdateCancelled
{
};

// Before a real-time wait on this thread: Linux sleeps to well under a
// millisecond, so the protocol's waits need no timer-resolution request; only
// the default 50 us of timer slack, paid on each of thousands of 10 ms waits,
// is worth taking back. It is per thread, and set once on each.
void KeepWaitsTight();

// Real time, to the millisecond, and stoppable from another thread.
class WallClock : public Clock
{
public:
    void sleep(std::chrono::milliseconds duration) override;
    Time now() const override;
    void sleepUntil(Time deadline) override;
    void cancel();
    bool cancelled() const;

private:
    template <typename Wait>
    void waitUnlessCancelled(Wait wait);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_cancelled = false;
};

} // namespace quillmar
