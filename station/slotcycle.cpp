#include "slotcycle.h"

#include "boardprobe.h"
#include "loglines.h"
#include "looprun.h"
#include "portwording.h"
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

// A board that got as far as its erase does not forget it while powered, so
// a fresh boot loader where it was is another board.
bool GotToTheErase(const StatusBytes &left)
{
    return (left.BootStatus & (kFlashErased | kCrcMatched)) != 0;
}

} // namespace

SlotCycle::SlotCycle(QString name, const LoopSettings &settings, LoopRun &run, SlotClock &clock, PortOpener &ports,
                     SlotEvents &events)
    : m_name(std::move(name)), m_settings(settings), m_run(run), m_clock(clock), m_ports(ports), m_events(events)
{
}

void SlotCycle::cutRecordsWaits()
{
    const std::lock_guard lock(m_mutex);
    m_shared.waitsCut = true;
    if (m_numbers)
        m_numbers->cut();
}

void SlotCycle::adapterAt(const QString &port, const QString &serial)
{
    {
        const std::lock_guard lock(m_mutex);
        m_shared.adapter.port = port;
        m_shared.adapter.serial = serial;
        ++m_shared.adapter.plugs;
    }
    m_clock.wake();
}

void SlotCycle::adapterGone()
{
    {
        const std::lock_guard lock(m_mutex);
        m_shared.adapter.port.clear();
        ++m_shared.adapter.plugs;
        if (m_shared.updating) {
            m_shared.lost = true;
            m_clock.cancelSlot();
        }
    }
    m_clock.wake();
}

void SlotCycle::trigger(const QString &boardId)
{
    {
        const std::lock_guard lock(m_mutex);
        m_shared.triggers << boardId;
    }
    m_clock.wake();
}

void SlotCycle::triggersEnded()
{
    {
        const std::lock_guard lock(m_mutex);
        m_shared.triggersEnded = true;
    }
    m_clock.wake();
}

int SlotCycle::passed() const
{
    const std::lock_guard lock(m_mutex);
    return m_shared.passed;
}

int SlotCycle::failed() const
{
    const std::lock_guard lock(m_mutex);
    return m_shared.failed;
}

QString SlotCycle::halted() const
{
    const std::lock_guard lock(m_mutex);
    return m_shared.halted;
}

void SlotCycle::halt(const QString &why)
{
    {
        const std::lock_guard lock(m_mutex);
        m_shared.halted = why;
    }
    m_events.halted(why);
    m_run.stopTaking();
}

SlotCycle::Adapter SlotCycle::adapter() const
{
    const std::lock_guard lock(m_mutex);
    return m_shared.adapter;
}

bool SlotCycle::samePlug(const Adapter &seen) const
{
    const std::lock_guard lock(m_mutex);
    return m_shared.adapter.plugs == seen.plugs;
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
    if (m_settings.numbering) {
        const std::lock_guard lock(m_mutex);
        m_numbers.emplace(*m_settings.numbering);
        if (m_shared.waitsCut)
            m_numbers->cut();
    }
    try {
        while (m_run.taking()) {
            const Adapter at = adapter();
            if (at.port.isEmpty()) {
                setState(SlotState::Unplugged, QString());
                m_clock.pause(LoopSettings::kPollPeriod);
                continue;
            }
            // Also after the adapter was out and back: the board may have
            // stayed in the fixture all along.
            if (m_awaitingRemoval) {
                if (awaitRemoval(at, *m_lastBoard))
                    m_awaitingRemoval = false;
                continue;
            }
            QString boardId;
            const Arrival arrival = awaitBoard(at, boardId);
            if (arrival == Arrival::LastBoard)
                m_awaitingRemoval = true;
            if (arrival != Arrival::NewBoard)
                continue;
            const std::optional<int> inRun = m_run.takeBoard();
            if (!inRun)
                break;
            BoardTicket ticket{
                .inRun = *inRun, .onSlot = 0, .id = boardId, .serial = at.serial, .number = std::nullopt};
            // The number before the port: its retries keep it, and a board
            // that fails keeps it too, on its record.
            std::shared_ptr<const Image> numbered;
            if (m_numbers) {
                auto taken = m_numbers->take(m_settings.image, m_settings.startAddress);
                if (const auto *why = std::get_if<QString>(&taken)) {
                    // A take a stop cut leaves an untouched board: nothing to say.
                    if (m_run.taking())
                        halt(*why);
                    m_run.boardEnded();
                    break;
                }
                ticket.number = std::get<NumberedBoard>(taken).number;
                numbered = std::get<NumberedBoard>(taken).image;
            }
            const std::optional<StatusBytes> left = update(at, ticket, numbered ? *numbered : m_settings.image);
            // A board taken is always seen to its end; a triggered slot
            // waits for no removal, the next trigger says the next board.
            if (m_settings.triggered)
                continue;
            if (left) {
                m_lastBoard = left;
                m_awaitingRemoval = true;
            } else {
                // The board it was is gone; the one that answered in its
                // place is the next, taken as it is found.
                m_lastBoard.reset();
                m_awaitingRemoval = false;
            }
        }
    } catch (const UpdateCancelled &) {
        // Called off outright while between boards: nothing is running.
    }
    if (m_numbers)
        m_numbers->close();
    setState(SlotState::Stopped, adapter().port);
}

SlotCycle::Arrival SlotCycle::awaitBoard(const Adapter &at, QString &boardId)
{
    setState(SlotState::Waiting, at.port);
    if (m_settings.triggered) {
        for (;;) {
            if (!m_run.taking() || !samePlug(at))
                return Arrival::None;
            bool ended = false;
            {
                const std::lock_guard lock(m_mutex);
                if (!m_shared.triggers.isEmpty()) {
                    boardId = m_shared.triggers.takeFirst();
                    return Arrival::NewBoard;
                }
                ended = m_shared.triggersEnded;
            }
            // Outside the lock: stopping tells the loop, which takes its own
            // lock and then ours to deliver triggers.
            if (ended) {
                m_run.stopTaking();
                return Arrival::None;
            }
            m_clock.pause(LoopSettings::kPollPeriod);
        }
    }
    const std::unique_ptr<ByteChannel> port = m_ports.open(at.port);
    if (!port) {
        // Held by another program, or gone with no word from udev yet.
        m_clock.pause(LoopSettings::kPollPeriod);
        return Arrival::None;
    }
    for (;;) {
        if (!m_run.taking() || !samePlug(at))
            return Arrival::None;
        const SlotClock::Time start = m_clock.now();
        const BoardProbe probe = ProbeBoard(*port, m_clock, m_settings.target, m_settings.station.timing);
        if (probe.bootLoader) {
            // The first board of the run is taken as it is; after that only a
            // boot loader just started is a board put in since.
            if (!m_lastBoard || probe.freshBootLoader())
                return Arrival::NewBoard;
            return Arrival::LastBoard;
        }
        waitOutPoll(start, false);
    }
}

std::optional<StatusBytes> SlotCycle::update(const Adapter &at, BoardTicket ticket, const Image &image)
{
    BoardReport report;
    {
        const std::lock_guard lock(m_mutex);
        ticket.onSlot = ++m_shared.boards;
        report.board = ticket;
        m_shared.updating = true;
        m_shared.lost = false;
    }
    m_events.boardArrived(report.board);
    if (ticket.number)
        m_events.LogLine(BoardNumberedLine(*ticket.number, m_settings.numbering->place.at, image.ImageCrc));
    setState(SlotState::Updating, at.port);

    report.last = AttemptReport{at.port, at.serial, UpdateOutcome::NoAdapter, 0, 0, {}, {}, {}};
    SlotClock::Time attemptStart = m_clock.now();
    // Where the last attempt ended, when the board was polled after it to see
    // whether to retry: those polls belong to neither attempt.
    std::optional<SlotClock::Time> attemptEnd;
    bool retry = false;
    const auto lostNow = [this] {
        const std::lock_guard lock(m_mutex);
        return m_shared.lost;
    };
    CauseWatch watched(m_events);
    const UpdateJob job{.image = image,
                        .startAddress = m_settings.startAddress,
                        .target = m_settings.target,
                        .fixedPort = at.port,
                        .timing = m_settings.station.timing,
                        .retries = m_settings.station.retries,
                        .attemptEnded =
                            [&](int attempt, UpdateOutcome outcome, bool retrying) {
                                // The adapter went: that is what ended it,
                                // whatever the sequence made of the dead line.
                                if (outcome != UpdateOutcome::Flashed && lostNow())
                                    outcome = UpdateOutcome::PortLost;
                                report.last.outcome = outcome;
                                report.last.attempt = attempt;
                                report.last.seconds = SecondsBetween(attemptStart, attemptEnd.value_or(m_clock.now()));
                                report.last.cause = watched.attemptEnded(outcome, at.port);
                                attemptEnd.reset();
                                m_events.attemptEnded(report.last, retrying);
                                attemptStart = m_clock.now();
                            },
                        // Boards come and go here: a retry goes only to the
                        // board that failed, never to one put in its place.
                        .mayRetry =
                            [&](ByteChannel &port, UpdateOutcome outcome, const StatusBytes &left) {
                                attemptEnd = m_clock.now();
                                retry = AfterTheErase(outcome) ? stillErased(port) : boardStayed(port, left);
                                return retry;
                            },
                        .sameBoard = [&](const PolledStatus &poll) { return SameBoardPolled(poll, retry); }};
    StatusBytes status; // a new board starts from nothing
    QString portName = at.port;
    ExecuteUpdate(job, m_ports, watched, m_clock, status, portName);
    {
        const std::lock_guard lock(m_mutex);
        m_shared.updating = false;
        if (m_shared.lost) {
            m_shared.lost = false;
            m_clock.resume();
        }
        if (report.passed())
            ++m_shared.passed;
        else
            ++m_shared.failed;
    }
    m_events.boardEnded(report);
    setState(report.passed() ? SlotState::Passed : SlotState::Failed, at.port);
    m_run.boardEnded();
    if (report.last.outcome == UpdateOutcome::BoardReplaced)
        return std::nullopt;
    return status;
}

void SlotCycle::waitOutPoll(SlotClock::Time start, bool inUpdate)
{
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - start);
    if (spent >= LoopSettings::kPollPeriod)
        return;
    if (inUpdate)
        m_clock.sleep(LoopSettings::kPollPeriod - spent);
    else
        m_clock.pause(LoopSettings::kPollPeriod - spent);
}

bool SlotCycle::awaitRemoval(const Adapter &at, const StatusBytes &left)
{
    // A board that got as far as its erase does not forget it while powered:
    // a fresh boot loader in its place is the next board, come before the
    // gap was out (a fixture changed quickly). One that failed earlier looks
    // like a fresh one, so only the gap tells that it went.
    const bool progressed = GotToTheErase(left);
    setState(SlotState::RemoveBoard, at.port);
    const std::unique_ptr<ByteChannel> port = m_ports.open(at.port);
    if (!port) {
        m_clock.pause(LoopSettings::kPollPeriod);
        return false;
    }
    SlotClock::Time lastAnswer = m_clock.now();
    int missedInARow = 0;
    for (;;) {
        if (!m_run.taking() || !samePlug(at))
            return false;
        const SlotClock::Time start = m_clock.now();
        const BoardProbe probe = ProbeBoard(*port, m_clock, m_settings.target, m_settings.station.timing);
        if (progressed && probe.freshBootLoader())
            return true;
        if (probe.answered) {
            lastAnswer = m_clock.now();
            missedInARow = 0;
        } else if (++missedInARow >= 2 && m_clock.now() - lastAnswer >= m_settings.gap) {
            return true;
        }
        waitOutPoll(start, false);
    }
}

bool SlotCycle::stillErased(ByteChannel &port)
{
    // The first whole reply decides: a board that erased its flash shows it
    // until it is reset or replaced. One that never answers within the gap
    // has gone.
    const SlotClock::Time until = m_clock.now() + m_settings.gap;
    for (;;) {
        const SlotClock::Time start = m_clock.now();
        const BoardProbe probe = ProbeBoard(port, m_clock, m_settings.target, m_settings.station.timing);
        if (probe.answered)
            return probe.bootLoader && (probe.status.BootStatus & kFlashErased);
        if (m_clock.now() >= until)
            return false;
        waitOutPoll(start, true);
    }
}

bool SlotCycle::boardStayed(ByteChannel &port, const StatusBytes &left)
{
    // Polled as the removal wait polls, but in the update's time: a stop or
    // an unplug calls this off as it calls off the update.
    const bool progressed = GotToTheErase(left);
    const SlotClock::Time until = m_clock.now() + m_settings.gap;
    for (;;) {
        const SlotClock::Time start = m_clock.now();
        const BoardProbe probe = ProbeBoard(port, m_clock, m_settings.target, m_settings.station.timing);
        if (!probe.bootLoader || (progressed && probe.freshBootLoader()))
            return false;
        if (m_clock.now() >= until)
            return true;
        waitOutPoll(start, true);
    }
}

} // namespace quillmar
