/*
 * Counts the boards of one run across its slots' threads and decides when it stops. One mutex
 * guards the counters, flags and listeners; stopping and cancelling only ever turn on, and
 * cancelling implies stopping.
 */
#include "looprun.h"

namespace quillmar {

LoopRun::LoopRun(std::optional<int> count) : m_count(count) {}

std::optional<int> LoopRun::takeBoard()
{
    const std::lock_guard lock(m_mutex);
    // With a count of 3, a fourth call gets none while the first three still run; taking() stays
    // true until the third has ended.
    if (m_stopping || m_cancelled || (m_count && m_started >= *m_count))
        return std::nullopt;
    return ++m_started;
}

void LoopRun::boardEnded()
{
    std::unique_lock lock(m_mutex);
    ++m_ended;
    if (m_count && m_ended >= *m_count && !m_stopping) {
        m_stopping = true;
        changed(lock);
    }
}

bool LoopRun::taking() const
{
    const std::lock_guard lock(m_mutex);
    return !m_stopping && !m_cancelled;
}

bool LoopRun::cancelled() const
{
    const std::lock_guard lock(m_mutex);
    return m_cancelled;
}

void LoopRun::stopTaking()
{
    std::unique_lock lock(m_mutex);
    if (m_stopping)
        return;
    m_stopping = true;
    changed(lock);
}

void LoopRun::cancel()
{
    std::unique_lock lock(m_mutex);
    if (m_cancelled)
        return;
    m_stopping = true;
    m_cancelled = true;
    changed(lock);
}

void LoopRun::onChange(std::function<void()> listener)
{
    const std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(listener));
}

// Needs the lock held and returns with it released, so callers must not touch guarded state
// afterwards.
void LoopRun::changed(std::unique_lock<std::mutex> &lock)
{
    // Told outside the lock: a listener may ask taking() again.
    const std::vector<std::function<void()>> listeners = m_listeners;
    lock.unlock();
    for (const auto &listener : listeners)
        listener();
}

} // namespace quillmar
