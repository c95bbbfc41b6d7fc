/*
 * Assembles one station run and carries it from opening to the last record. An opening thread
 * readies the records and the number pool; then either the automatic loop or one update per
 * adapter runs on the caller's thread. Each slot's events pass through nested wrappers, the record
 * outermost and the renderer with its observers innermost. Stop and hurry calls may come from
 * other threads while the open is under way, so m_openLock guards the objects that thread makes
 * and drops, and m_cancelled carries a stop to its later steps. Observers are added first, and the
 * renderer is set before the loop makes a slot.
 */
#include "stationsession.h"

#include "recordedslot.h"
#include "recordsstore.h"
#include "recordswording.h"
#include "recordswriter.h"
#include "resulthook.h"
#include "serialportopener.h"
#include "station.h"

#include <algorithm>

namespace quillmar {

namespace {

// What one slot or update tells, told to its renderer first and then to each
// observer in the order they were added.
template <class Interface>
class Tee : public Interface
{
public:
    // Observers are SlotEvents even where Interface is only SlotOutputs: each() reaches them
    // through that base, so one kind of observer serves both the loop and a run of single updates.
    // No pointer may be null, as the calls go through unchecked.
    Tee(std::unique_ptr<Interface> first, std::vector<std::unique_ptr<SlotEvents>> observers)
        : m_first(std::move(first)), m_observers(std::move(observers))
    {
    }

    void LogLine(const LogMessage &message) override
    {
        each([&](SlotOutputs &o) { o.LogLine(message); });
    }
    void setMaximum(qint32 maximum) override
    {
        each([&](SlotOutputs &o) { o.setMaximum(maximum); });
    }
    void setPosition(qint32 position) override
    {
        each([&](SlotOutputs &o) { o.setPosition(position); });
    }
    void advance(qint32 n) override
    {
        each([&](SlotOutputs &o) { o.advance(n); });
    }
    void portOpened(const QString &portName) override
    {
        each([&](SlotOutputs &o) { o.portOpened(portName); });
    }
    void dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset) override
    {
        each([&](SlotOutputs &o) { o.dataFrameLost(sectorNumber, bankAddress, offset); });
    }
    void attemptEnded(const AttemptReport &report, bool retrying) override
    {
        each([&](SlotOutputs &o) { o.attemptEnded(report, retrying); });
    }
    void stepsPlanned(const UpdateSteps &steps) override
    {
        each([&](SlotOutputs &o) { o.stepsPlanned(steps); });
    }
    void stepStarted(UpdateStep step, qint32 bank) override
    {
        each([&](SlotOutputs &o) { o.stepStarted(step, bank); });
    }
    void stepPolled() override
    {
        each([&](SlotOutputs &o) { o.stepPolled(); });
    }

protected:
    Interface &first() { return *m_first; }
    const std::vector<std::unique_ptr<SlotEvents>> &observers() const { return m_observers; }

    // Runs on the caller's thread, one receiver after another, so a slow renderer or observer
    // holds up the update that tells it.
    template <typename Call>
    void each(Call call)
    {
        call(*m_first);
        for (const auto &observer : m_observers)
            call(*observer);
    }

private:
    const std::unique_ptr<Interface> m_first;
    const std::vector<std::unique_ptr<SlotEvents>> m_observers;
};

// Adds the events that SlotOutputs does not have. They need a SlotEvents in front, which the
// loop's renderer is and a single update's renderer need not be.
class EventsTee : public Tee<SlotEvents>
{
public:
    using Tee::Tee;

    void stateChanged(SlotState state, const QString &port) override
    {
        eachEvents([&](SlotEvents &e) { e.stateChanged(state, port); });
    }
    void boardArrived(const BoardTicket &board) override
    {
        eachEvents([&](SlotEvents &e) { e.boardArrived(board); });
    }
    void boardEnded(const BoardReport &report) override
    {
        eachEvents([&](SlotEvents &e) { e.boardEnded(report); });
    }
    void halted(const QString &why) override
    {
        eachEvents([&](SlotEvents &e) { e.halted(why); });
    }
    void hookEnded(const BoardTicket &board, const HookReport &hook) override
    {
        eachEvents([&](SlotEvents &e) { e.hookEnded(board, hook); });
    }

private:
    template <typename Call>
    void eachEvents(Call call)
    {
        call(first());
        for (const auto &observer : observers())
            call(*observer);
    }
};

// Leaves ready at its default of false, which is what makes openHere() drop the writer.
SessionOpened Refused(const QString &why)
{
    SessionOpened refused;
    refused.refusal = why;
    return refused;
}

} // namespace

// The initializers read m_settings, so it must stay declared first. The loop is given
// m_loopSettings, a member, because it keeps a reference. Serial ports are made only where the
// settings give none, and m_ports then refers to whichever of the two is in use.
StationSession::StationSession(Settings settings)
    : m_settings(std::move(settings)), m_loopSettings(m_settings.plan.loop()),
      m_serialPorts(m_settings.ports ? nullptr : std::make_unique<SerialPortOpener>()),
      m_ports(m_settings.ports ? *m_settings.ports : *m_serialPorts)
{
    // m_renderer is read when a slot is made, not here, so it may still be empty now; runLoop()
    // sets it before the loop runs.
    m_loop = std::make_unique<StationLoop>(
        m_loopSettings, m_settings.count, [this](const QString &slot) { return eventsFor(slot, m_renderer(slot)); },
        m_ports);
}

StationSession::~StationSession()
{
    // Still set only after an open() that openAndWait() did not join. Destroying a joinable
    // std::thread would end the process, and cancelling first shortens the join.
    if (m_opener) {
        cancel();
        m_opener->join();
    }
    // Members are destroyed in reverse order of declaration, so m_renderer would go before the
    // loop whose slot maker uses it. The loop goes first, by hand.
    m_loop.reset();
}

void StationSession::addObserver(Observer observer)
{
    m_observers.push_back(std::move(observer));
}

// done runs on the new thread and must not destroy the session, whose destructor would then join
// the thread it is on. An earlier opener must have been joined before it is replaced here.
void StationSession::open(std::function<void(const SessionOpened &)> done)
{
    m_opener = std::make_unique<std::thread>([this, done = std::move(done)] { done(openHere()); });
}

SessionOpened StationSession::openAndWait()
{
    SessionOpened opened;
    open([&opened](const SessionOpened &o) { opened = o; });
    // The join comes before opened leaves scope, so the callback's reference to it holds and its
    // write is visible here.
    m_opener->join();
    m_opener.reset();
    return opened;
}

SessionOpened StationSession::openHere()
{
    SessionOpened opened = openRecords();
    // A run that does not start keeps no records: the writer's end, which
    // may wait on a server, is this thread's too.
    if (!opened.ready) {
        const std::lock_guard lock(m_openLock);
        m_writer.reset();
        return opened;
    }
    // The hook rewrites each board's record with what it did, so it comes
    // after the writer.
    if (const auto &hook = m_settings.plan.hook) {
        // Under the lock because cancel() may look at m_hook from another thread. Without kept
        // records the hook is given a null writer.
        const std::lock_guard lock(m_openLock);
        m_hook = std::make_unique<ResultHook>(*hook, m_writer.get());
    }
    return opened;
}

// Records that cannot be opened refuse the run only if they were asked for. Otherwise the run is
// ready with a warning and m_writer is null, so keepsRecords() is false.
SessionOpened StationSession::openRecords()
{
    const RecordsChoice &records = m_settings.plan.records;
    const auto calledOff = [] { return Refused(QStringLiteral("stopped before the run began")); };
    SessionOpened opened;
    opened.ready = true;
    if (records.location.kind != RecordsLocation::Kind::None) {
        {
            const std::lock_guard lock(m_openLock);
            m_writer =
                std::make_unique<RecordsWriter>(RecordsWriter::Settings{records.location, {}, m_settings.notice});
            // cancel() sets the flag before it takes this lock. Either its hurry() finds the
            // writer made above, or the flag is seen here; a stop cannot slip between the two.
            if (m_cancelled)
                m_writer->hurry();
        }
        QString error;
        // Waited for outside the lock, so that hurry() can still reach the writer and cut the wait
        // short.
        if (!m_writer->waitOpened(&error)) {
            const std::lock_guard lock(m_openLock);
            m_writer.reset();
            const QString where = records.location.displayText();
            const QString why = records.location.redacted(error);
            if (records.asked) {
                SessionOpened refused = Refused(RecordsRefusal(where, why, m_settings.withoutRecords));
                refused.ofRecords = true;
                return refused;
            }
            opened.warning = RecordsWarning(where, why);
        }
    }
    if (m_cancelled)
        return calledOff();
    // The pool before any board: a station that cannot number its boards
    // does not start.
    if (const auto &numbering = m_settings.plan.numbering) {
        {
            const std::lock_guard lock(m_openLock);
            m_poolStore = std::make_unique<RecordsStore>();
        }
        // The store is a member, not a local, so that hurry() can shorten its statements; that is
        // also why the lock is not held during this call.
        const auto refusal = PreparePool(*numbering, m_settings.plan.numberFirst, *m_poolStore);
        {
            const std::lock_guard lock(m_openLock);
            m_poolStore.reset();
        }
        // Asked before the refusal is looked at: a stop may itself make the pool fail, and is then
        // told as a stop.
        if (m_cancelled)
            return calledOff();
        if (refusal) {
            SessionOpened refused = Refused(refusal->text);
            refused.badArguments = refusal->badArguments;
            return refused;
        }
    }
    return opened;
}

std::vector<std::unique_ptr<SlotEvents>> StationSession::observersFor(const QString &slot)
{
    std::vector<std::unique_ptr<SlotEvents>> made;
    for (const Observer &observer : m_observers)
        made.push_back(observer(slot));
    return made;
}

// Built from the inside out: the tee, then the hook's wrapper, then the record, which therefore
// hears each event first. Without a writer the chain ends at the hook's wrapper.
std::unique_ptr<SlotEvents> StationSession::eventsFor(const QString &slot, std::unique_ptr<SlotEvents> rendered)
{
    std::unique_ptr<SlotEvents> events = std::make_unique<EventsTee>(std::move(rendered), observersFor(slot));
    // Inside the record, so that the hook hears of each attempt with its record.
    events = WithResultHook(m_hook.get(), std::move(events), slot);
    if (!m_writer)
        return events;
    return std::make_unique<RecordedEvents>(std::move(events), *m_writer, m_settings.plan.baseOf(slot));
}

QList<SlotTally> StationSession::runLoop(Observer renderer)
{
    m_renderer = std::move(renderer);
    return m_loop->run(m_settings.plan.choice);
}

// Takes the same observers as the loop but not the result hook. The outputs are made per adapter
// by the function given to Station.
QList<AttemptReport> StationSession::runOnce(const QList<AdapterPort> &adapters, UpdateRenderer renderer, Clock &clock)
{
    const RunPlan &plan = m_settings.plan;
    Station station(
        *plan.image, plan.startAddress, plan.station,
        [&](const AdapterPort &adapter) -> std::unique_ptr<SlotOutputs> {
            std::unique_ptr<SlotOutputs> outputs =
                std::make_unique<Tee<SlotOutputs>>(renderer(adapter), observersFor(adapter.portName));
            if (!m_writer)
                return outputs;
            // The record finds the port's slot (its by-path link) as the port
            // opens, as a loop slot's does.
            FlashRecord record = plan.base;
            // The board number is the adapter's place in the list, from 1: the second of three
            // adapters gives 2. An adapter not in the list, as when the list is empty, keeps the
            // number in plan.base.
            const auto at = std::find_if(adapters.begin(), adapters.end(),
                                         [&](const AdapterPort &a) { return a.portName == adapter.portName; });
            if (at != adapters.end())
                record.boardNumber = int(at - adapters.begin()) + 1;
            record.adapterSerial = adapter.serialNumber;
            return std::make_unique<RecordedSlot>(std::move(outputs), *m_writer, record);
        },
        clock, m_ports);
    return station.run(adapters);
}

void StationSession::stopTaking()
{
    m_loop->stopTaking();
}

void StationSession::cancel()
{
    // Set before hurry(), which openRecords() relies on. hurry() takes m_openLock itself and the
    // mutex is not recursive, so the lock is taken for the hook only afterwards.
    m_cancelled = true;
    hurry();
    {
        const std::lock_guard lock(m_openLock);
        if (m_hook)
            m_hook->cancel();
    }
    m_loop->cancel();
}

void StationSession::trigger(const QString &boardId)
{
    m_loop->trigger(boardId);
}

void StationSession::triggersEnded()
{
    m_loop->triggersEnded();
}

void StationSession::hurry()
{
    // Either pointer may be null, before the open has made it or after it was dropped; the lock
    // keeps both alive during the calls.
    const std::lock_guard lock(m_openLock);
    if (m_writer)
        m_writer->hurry();
    if (m_poolStore)
        m_poolStore->shorten(RecordsWriter::kHurriedLimit);
}

qsizetype StationSession::finishRecords()
{
    if (!m_writer)
        return 0;
    // Finished first, so that the count takes in what the last writing could not keep.
    m_writer->finish();
    return m_writer->notKept();
}

} // namespace quillmar
