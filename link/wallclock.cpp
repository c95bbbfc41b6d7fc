#include "wallclock.h"

#include <sys/prctl.h>

namespace quillmar {

void WallClock::sleep(std::chrono::milliseconds duration)
{
    // Linux sleeps to well under a millisecond, so the protocol's waits need no
    // timer-resolution request; only the default 50 us of timer slack, paid on
    // each of thousands of 10 ms waits, is worth taking back. It is per
    // thread, hence set here.
    thread_local const bool tight = ::prctl(PR_SET_TIMERSLACK, 1UL) == 0;
    (void)tight;
    std::unique_lock lock(m_mutex);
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

bool WallClock::cancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

} // namespace quillmar
