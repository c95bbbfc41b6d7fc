#include "wallclock.h"

void WallClock::Sleep(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_mutex);
    // Linux sleeps to well under a millisecond, so the protocol's waits need no
    // timer-resolution request as they would on Windows.
    if (m_wake.wait_for(lock, duration, [this] { return m_cancelled; }))
        throw UpdateCancelled{};
}

void WallClock::cancel()
{
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
    }
    m_wake.notify_all();
}
