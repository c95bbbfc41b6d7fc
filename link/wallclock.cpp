#include "wallclock.h"

#include <sys/prctl.h>

namespace quillmar {

void KeepWaitsTight()
{
    thread_local const bool tight = ::prctl(PR_SET_TIMERSLACK, 1UL) == 0;
    (void)tight;
}

template <typename Wait>
void WallClock::waitUnlessCancelled(Wait wait)
{
    KeepWaitsTight();
    std::unique_lock lock(m_mutex);
    if (wait(lock, [this] { return m_cancelled; }))
        throw UpdateCancelled{};
}

void WallClock::sleep(std::chrono::milliseconds duration)
{
    waitUnlessCancelled([&](auto &lock, auto cancelled) { return m_wake.wait_for(lock, duration, cancelled); });
}

Clock::Time WallClock::now() const
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

void WallClock::sleepUntil(Time deadline)
{
    // An absolute wait on the monotonic clock: how late it wakes is the
    // timer's lateness alone, not that plus the time it took to get here.
    const std::chrono::steady_clock::time_point until(deadline);
    waitUnlessCancelled([&](auto &lock, auto cancelled) { return m_wake.wait_until(lock, until, cancelled); });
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
