#include "loopwatch.h"

#include <algorithm>

namespace quillmar {

LoopWatch::LoopWatch(bool adapterAtStart, std::function<void(const QString &)> tell)
    : m_adapterAtStart(adapterAtStart), m_tell(std::move(tell))
{
}

void LoopWatch::setStopTaking(std::function<void()> stopTaking)
{
    const std::lock_guard lock(m_mutex);
    m_stopTaking = std::move(stopTaking);
}

void LoopWatch::stateChanged(const QString &slot, SlotState state)
{
    std::unique_lock lock(m_mutex);
    m_states.insert(slot, state);
    stopIfDue(lock);
}

void LoopWatch::boardArrived()
{
    const std::lock_guard lock(m_mutex);
    ++m_boardsArrived;
}

void LoopWatch::lineRead()
{
    const std::lock_guard lock(m_mutex);
    ++m_linesRead;
}

void LoopWatch::boardEnded(const BoardReport &report)
{
    const std::lock_guard lock(m_mutex);
    if (report.last.outcome == UpdateOutcome::Cancelled)
        m_calledOff = true;
}

void LoopWatch::inputEnded()
{
    std::unique_lock lock(m_mutex);
    m_inputEnded = true;
    stopIfDue(lock);
}

bool LoopWatch::calledOff() const
{
    const std::lock_guard lock(m_mutex);
    return m_calledOff;
}

bool LoopWatch::endsForWantOfAdapter() const
{
    if (!m_inputEnded || m_stopped)
        return false;
    if (m_states.isEmpty())
        return !m_adapterAtStart;
    // Updating, waiting or done with a board: the slot has its adapter and
    // ends the run itself once the lines read have run.
    return std::all_of(m_states.cbegin(), m_states.cend(),
                       [](SlotState s) { return s == SlotState::Unplugged || s == SlotState::Stopped; });
}

void LoopWatch::stopIfDue(std::unique_lock<std::mutex> &lock)
{
    if (!endsForWantOfAdapter() || !m_stopTaking)
        return;
    m_stopped = true;
    const std::function<void()> stop = m_stopTaking;
    const int left = m_linesRead - m_boardsArrived;
    // Outside the lock: stopping wakes the slots, which tell their states.
    lock.unlock();
    // Lines read and not updated are the operator's boards: say so.
    if (left > 0 && m_tell)
        m_tell(QStringLiteral("stdin has ended and the slot has no adapter: %1 board id%2 read %3 not updated")
                   .arg(left)
                   .arg(left == 1 ? QString() : QStringLiteral("s"))
                   .arg(left == 1 ? QStringLiteral("was") : QStringLiteral("were")));
    stop();
}

} // namespace quillmar
