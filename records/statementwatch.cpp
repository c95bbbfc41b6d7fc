/*
 * Runs a thread that sleeps until the armed deadline and calls m_interrupt once if the call is
 * still under way; arm(), disarm() and shorten() change the state it reads under m_lock.
 */
#include "statementwatch.h"

#include <algorithm>

namespace quillmar {

StatementWatch::StatementWatch(std::function<void()> interrupt) : m_interrupt(std::move(interrupt)) {}

StatementWatch::~StatementWatch()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void StatementWatch::arm(std::chrono::milliseconds limit)
{
    std::lock_guard lock(m_lock);
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    m_armed = true;
    m_fired = false;
    // The cap is applied before the addition, since its initial milliseconds::max() added to now
    // would overflow.
    m_deadline = std::chrono::steady_clock::now() + std::min(limit, m_cap);
    m_wake.notify_all();
}

bool StatementWatch::disarm()
{
    // run() holds this lock while it interrupts, so no interrupt can come after disarm() has
    // returned.
    std::lock_guard lock(m_lock);
    m_armed = false;
    return m_fired;
}

void StatementWatch::shorten(std::chrono::milliseconds limit)
{
    std::lock_guard lock(m_lock);
    m_cap = std::min(m_cap, limit);
    if (m_armed)
        m_deadline = std::min(m_deadline, std::chrono::steady_clock::now() + limit);
    m_wake.notify_all();
}

void StatementWatch::run()
{
    std::unique_lock lock(m_lock);
    while (!m_stop) {
        if (!m_armed || m_fired) {
            m_wake.wait(lock);
            continue;
        }
        // Copied because arm() or shorten() may change m_deadline while the wait has released the
        // lock.
        const auto deadline = m_deadline;
        if (m_wake.wait_until(lock, deadline) != std::cv_status::timeout)
            continue; // re-armed, shortened or stopping: look again
        if (m_armed && !m_fired && std::chrono::steady_clock::now() >= m_deadline) {
            m_fired = true;
            m_interrupt();
        }
    }
}

} // namespace quillmar
