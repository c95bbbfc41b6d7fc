/*
 * Lets a slot's thread wait in real time while other threads cut the wait short or call it off.
 * Sleeps and pauses share wait(), and the flags it watches change only under the mutex, so no
 * notification falls between its test and its blocking.
 */
#include "slotclock.h"

#include "wallclock.h"

namespace quillmar {

void WallSlotClock::sleep(std::chrono::milliseconds duration)
{
    wait(std::chrono::steady_clock::now() + duration, false);
}

void WallSlotClock::sleepUntil(Time deadline)
{
    wait(std::chrono::steady_clock::time_point(deadline), false);
}

void WallSlotClock::pause(std::chrono::milliseconds duration)
{
    wait(std::chrono::steady_clock::now() + duration, true);
}

void WallSlotClock::wait(std::chrono::steady_clock::time_point until, bool wakeable)
{
    KeepWaitsTight(); // the protocol's 10 ms waits keep to the millisecond
    std::unique_lock lock(m_mutex);
    // A wake that came before the pause is kept and used up here; several of them count as one.
    if (wakeable && m_woken) {
        m_woken = false;
        return;
    }
    const bool ended =
        m_changed.wait_until(lock, until, [&] { return m_slotCancelled || m_allCancelled || (wakeable && m_woken); });
    if (m_slotCancelled || m_allCancelled)
        throw UpdateCancelled{};
    // Past the throw, ended means that a pause was woken. A sleep leaves the wake pending for the
    // next pause.
    if (ended)
        m_woken = false;
}

SlotClock::Time WallSlotClock::now() const
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

void WallSlotClock::wake()
{
    {
        const std::lock_guard lock(m_mutex);
        m_woken = true;
    }
    m_changed.notify_all();
}

void WallSlotClock::cancelSlot()
{
    {
        const std::lock_guard lock(m_mutex);
        m_slotCancelled = true;
    }
    m_changed.notify_all();
}

void WallSlotClock::resume()
{
    const std::lock_guard lock(m_mutex);
    m_slotCancelled = false;
}

void WallSlotClock::cancelAll()
{
    {
        const std::lock_guard lock(m_mutex);
        m_allCancelled = true;
    }
    m_changed.notify_all();
}

} // namespace quillmar
