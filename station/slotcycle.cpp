#include "slotcycle.h"

#include "boardprobe.h"
#include "looprun.h"
#include "portopener.h"
#include "slotclock.h"
#include "wallclock.h"
#include "worker.h"

#include <memory>

namespace quillmar {

namespace {

double SecondsBetween(SlotClock::Time from, SlotClock::Time to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

SlotCycle::SlotCycle(QString name, const LoopSettings &settings, LoopRun &run, SlotClock &clock, PortOpener &ports,
                     SlotEvents &events)
    : m_name(std::move(name)), m_settings(settings), m_run(run), m_clock(clock), m_ports(ports), m_events(events)
{
}

void SlotCycle::adapterAt(const QString &port, const QString &serial)
{
    {
        const std::lock_guard lock(m_mutex);
        m_adapter.port = port;
        m_adapter.serial = serial;
        ++m_adapter.plugs;
    }
    m_clock.wake();
}

void SlotCycle::adapterGone()
{
    {
        const std::lock_guard lock(m_mutex);
        m_adapter.port.clear();
        ++m_adapter.plugs;
        if (m_updating) {
            m_lost = true;
            m_clock.cancelSlot();
        }
    }
    m_clock.wake();
}

void SlotCycle::trigger(const QString &boardId)
{
    {
        const std::lock_guard lock(m_mutex);
        m_triggers << boardId;
    }
    m_clock.wake();
}

void SlotCycle::triggersEnded()
{
    {
        const std::lock_guard lock(m_mutex);
        m_triggersEnded = true;
    }
    m_clock.wake();
}

int SlotCycle::passed() const
{
    const std::lock_guard lock(m_mutex);
    return m_passed;
}

int SlotCycle::failed() const
{
    const std::lock_guard lock(m_mutex);
    return m_failed;
}

SlotCycle::Adapter SlotCycle::adapter() const
{
    const std::lock_guard lock(m_mutex);
    return m_adapter;
}

bool SlotCycle::samePlug(const Adapter &seen) const
{
    const std::lock_guard lock(m_mutex);
    return m_adapter.plugs == seen.plugs;
}

void SlotCycle::setState(SlotState state, const QString &port)
{
    if (m_stateTold && state == m_state && port == m_statePort)
        return;
    m_stateTold = true;
    m_state = state;
    m_statePort = port;
    m_events.stateChanged(state, port);
}

void SlotCycle::run()
{
    try {
        while (m_run.taking()) {
            const Adapter at = adapter();
            if (at.port.isEmpty()) {
                setState(SlotState::Unplugged, QString());
                m_clock.pause(LoopSettings::kPollPeriod);
                continue;
            }
            QString boardId;
            if (!awaitBoard(at, boardId))
                continue;
            const std::optional<int> inRun = m_run.takeBoard();
            if (!inRun)
                break;
            const StatusBytes left = update(at, *inRun, boardId);
            // A board taken is always seen to its end, but after a stop the
            // run does not wait for it to go.
            if (!m_settings.triggered && m_run.taking() && samePlug(at))
                awaitRemoval(at, left);
        }
    } catch (const UpdateCancelled &) {
        // Called off outright while between boards: nothing is running.
    }
    setState(SlotState::Stopped, adapter().port);
}

bool SlotCycle::awaitBoard(const Adapter &at, QString &boardId)
{
    setState(SlotState::Waiting, at.port);
    if (m_settings.triggered) {
        for (;;) {
            if (!m_run.taking() || !samePlug(at))
                return false;
            bool ended = false;
            {
                const std::lock_guard lock(m_mutex);
                if (!m_triggers.isEmpty()) {
                    boardId = m_triggers.takeFirst();
                    return true;
                }
                ended = m_triggersEnded;
            }
            // Outside the lock: stopping tells the loop, which takes its own
            // lock and then ours to deliver triggers.
            if (ended) {
                m_run.stopTaking();
                return false;
            }
            m_clock.pause(LoopSettings::kPollPeriod);
        }
    }
    const std::unique_ptr<ByteChannel> port = m_ports.open(at.port);
    if (!port) {
        // Held by another program, or gone with no word from udev yet.
        m_clock.pause(LoopSettings::kPollPeriod);
        return false;
    }
    for (;;) {
        if (!m_run.taking() || !samePlug(at))
            return false;
        const SlotClock::Time start = m_clock.now();
        if (ProbeBoard(*port, m_clock, m_settings.target, m_settings.station.timing).bootLoader)
            return true;
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - start);
        if (spent < LoopSettings::kPollPeriod)
            m_clock.pause(LoopSettings::kPollPeriod - spent);
    }
}

StatusBytes SlotCycle::update(const Adapter &at, int inRun, const QString &boardId)
{
    BoardReport report;
    {
        const std::lock_guard lock(m_mutex);
        report.board = BoardTicket{inRun, ++m_boards, boardId, at.serial};
        m_updating = true;
        m_lost = false;
    }
    m_events.boardArrived(report.board);
    setState(SlotState::Updating, at.port);

    report.last = AttemptReport{at.port, at.serial, UpdateOutcome::NoAdapter, 0, 0, {}};
    SlotClock::Time attemptStart = m_clock.now();
    const auto lostNow = [this] {
        const std::lock_guard lock(m_mutex);
        return m_lost;
    };
    const UpdateJob job{m_settings.image,
                        m_settings.startAddress,
                        m_settings.target,
                        at.port,
                        m_settings.station.timing,
                        m_settings.station.retries,
                        [&](int attempt, UpdateOutcome outcome, bool retrying) {
                            // The adapter went: that is what ended it, whatever
                            // the sequence made of the dead line.
                            if (outcome != UpdateOutcome::Flashed && lostNow())
                                outcome = UpdateOutcome::PortLost;
                            report.last.outcome = outcome;
                            report.last.attempt = attempt;
                            report.last.seconds = SecondsBetween(attemptStart, m_clock.now());
                            m_events.attemptEnded(report.last, retrying);
                            attemptStart = m_clock.now();
                        }};
    StatusBytes status; // a new board starts from nothing
    QString portName = at.port;
    ExecuteUpdate(job, m_ports, m_events, m_clock, status, portName);
    {
        const std::lock_guard lock(m_mutex);
        m_updating = false;
        if (m_lost) {
            m_lost = false;
            m_clock.resume();
        }
        if (report.passed())
            ++m_passed;
        else
            ++m_failed;
    }
    m_events.boardEnded(report);
    setState(report.passed() ? SlotState::Passed : SlotState::Failed, at.port);
    m_run.boardEnded();
    return status;
}

void SlotCycle::awaitRemoval(const Adapter &at, const StatusBytes &left)
{
    // A board that got as far as its erase does not forget it while powered:
    // a fresh boot loader in its place is the next board, come before the
    // gap was out (a fixture changed quickly). One that failed earlier looks
    // like a fresh one, so only the gap tells that it went.
    const bool progressed = (left.BootStatus & (kFlashErased | kCrcMatched)) != 0;
    setState(SlotState::RemoveBoard, at.port);
    const std::unique_ptr<ByteChannel> port = m_ports.open(at.port);
    if (!port)
        return;
    SlotClock::Time lastAnswer = m_clock.now();
    for (;;) {
        if (!m_run.taking() || !samePlug(at))
            return;
        const SlotClock::Time start = m_clock.now();
        const BoardProbe probe = ProbeBoard(*port, m_clock, m_settings.target, m_settings.station.timing);
        if (progressed && probe.freshBootLoader())
            return;
        if (probe.answered)
            lastAnswer = m_clock.now();
        else if (m_clock.now() - lastAnswer >= m_settings.gap)
            return;
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - start);
        if (spent < LoopSettings::kPollPeriod)
            m_clock.pause(LoopSettings::kPollPeriod - spent);
    }
}

} // namespace quillmar
