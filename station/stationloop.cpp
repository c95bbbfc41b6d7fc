#include "stationloop.h"

#include "portpath.h"
#include "slotclock.h"

#include <QThread>

#include <algorithm>

namespace quillmar {

namespace {

// How often the watch looks whether the run is over, between udev's events.
constexpr std::chrono::milliseconds kWatchPeriod{250};

} // namespace

namespace {

SlotPlace PlaceOf(const ProfileSlot &wanted)
{
    return wanted.port.isEmpty() ? SlotPlace{SlotPlace::By::Serial, wanted.serial} : SlotPlace::forPort(wanted.port);
}

} // namespace

qsizetype NamedSlotOf(const QList<ProfileSlot> &named, const AdapterSeen &adapter)
{
    for (qsizetype i = 0; i < named.size(); ++i) {
        if (PlaceOf(named[i]).fits(adapter))
            return i;
    }
    return -1;
}

struct StationLoop::Slot
{
    SlotPlace place;
    QString port; // where its adapter is now; empty while unplugged. The watch thread's alone
    std::unique_ptr<SlotClock> clock;
    std::unique_ptr<SlotEvents> events;
    std::unique_ptr<SlotCycle> cycle;
    std::unique_ptr<QThread> thread;
};

StationLoop::StationLoop(const LoopSettings &settings, std::optional<int> count, EventsFactory events,
                         PortOpener &ports, ClockFactory clocks)
    : m_settings(settings), m_eventsFor(std::move(events)), m_clockFor(std::move(clocks)), m_run(count), m_ports(ports)
{
    // A stop wakes every slot to look again, and a second one calls every
    // slot's update off.
    m_run.onChange([this] {
        {
            const std::lock_guard lock(m_mutex);
            const bool stopping = !m_run.taking();
            for (const auto &slot : m_slots) {
                if (m_run.cancelled())
                    slot->clock->cancelAll();
                if (stopping)
                    slot->cycle->cutRecordsWaits();
                slot->clock->wake();
            }
        }
        m_watch.wake();
    });
}

StationLoop::~StationLoop()
{
    cancel();
    for (const auto &slot : m_slots)
        slot->thread->wait();
}

void StationLoop::stopTaking()
{
    m_run.stopTaking();
}

void StationLoop::cancel()
{
    m_run.cancel();
}

void StationLoop::trigger(const QString &boardId)
{
    const std::lock_guard lock(m_mutex);
    if (m_slots.empty())
        m_pendingTriggers << boardId;
    else
        m_slots.front()->cycle->trigger(boardId);
}

void StationLoop::triggersEnded()
{
    const std::lock_guard lock(m_mutex);
    if (m_slots.empty())
        m_triggersEnded = true;
    else
        m_slots.front()->cycle->triggersEnded();
}

StationLoop::Slot &StationLoop::addSlot(const QString &name, const SlotPlace &place)
{
    auto slot = std::make_unique<Slot>();
    slot->place = place;
    slot->clock = m_clockFor ? m_clockFor() : std::make_unique<WallSlotClock>();
    slot->events = m_eventsFor(name);
    slot->cycle = std::make_unique<SlotCycle>(name, m_settings, m_run, *slot->clock, m_ports, *slot->events);
    const std::lock_guard lock(m_mutex);
    if (m_run.cancelled())
        slot->clock->cancelAll();
    if (m_slots.empty()) {
        for (const QString &id : std::as_const(m_pendingTriggers))
            slot->cycle->trigger(id);
        m_pendingTriggers.clear();
        if (m_triggersEnded)
            slot->cycle->triggersEnded();
    }
    m_slots.push_back(std::move(slot));
    return *m_slots.back();
}

void StationLoop::placeAdapter(const AdapterSeen &adapter, const SlotChoice &choice)
{
    Slot *target = nullptr;
    {
        const std::lock_guard lock(m_mutex);
        for (const auto &slot : m_slots) {
            if (slot->port.isEmpty() && slot->place.fits(adapter)) {
                target = slot.get();
                break;
            }
        }
    }
    if (!target) {
        const bool wanted = choice.named.isEmpty()
                         && (choice.all || (choice.port.isEmpty() && choice.serial.isEmpty() && m_slots.empty()));
        if (!wanted || !m_run.taking())
            return;
        target = &addSlot(adapter.portName, SlotPlace::of(adapter));
        target->port = adapter.portName;
        target->cycle->adapterAt(adapter.portName, adapter.serial);
        // QThreads, not bare threads: the serial port's notifiers need a Qt thread.
        target->thread.reset(QThread::create([cycle = target->cycle.get()] { cycle->run(); }));
        target->thread->start();
        return;
    }
    target->port = adapter.portName;
    target->cycle->adapterAt(adapter.portName, adapter.serial);
}

void StationLoop::addNamedSlot(const ProfileSlot &wanted, const QList<AdapterSeen> &present)
{
    SlotPlace place = PlaceOf(wanted);
    const auto found =
        std::find_if(present.begin(), present.end(), [&](const AdapterSeen &a) { return place.fits(a); });
    // A tty name is only the adapter's name for now: plugged back in, it
    // comes back under another. The slot is the USB socket it was in.
    if (place.by == SlotPlace::By::Device && found != present.end() && !found->idPath.isEmpty())
        place = SlotPlace{SlotPlace::By::Socket, found->idPath};
    const QString name = !wanted.label.isEmpty() ? wanted.label
                       : found != present.end()  ? found->portName
                       : wanted.port.isEmpty()   ? wanted.serial
                                                 : wanted.port;
    Slot &slot = addSlot(name, place);
    if (found != present.end()) {
        slot.port = found->portName;
        slot.cycle->adapterAt(found->portName, found->serial);
    } else if (!wanted.port.isEmpty() && !ResolvePortPath(wanted.port).isEmpty()) {
        // A port udev does not list as an adapter (a bare pseudo-terminal):
        // taken as it is, for good.
        slot.port = wanted.port;
        slot.cycle->adapterAt(wanted.port, QString());
    }
    // QThreads, not bare threads: the serial port's notifiers need a Qt thread.
    slot.thread.reset(QThread::create([cycle = slot.cycle.get()] { cycle->run(); }));
    slot.thread->start();
}

bool StationLoop::allEnded() const
{
    const std::lock_guard lock(m_mutex);
    return std::all_of(m_slots.begin(), m_slots.end(), [](const auto &slot) { return slot->thread->isFinished(); });
}

QList<SlotTally> StationLoop::run(const SlotChoice &choice)
{
    m_watch.start();
    const QList<AdapterSeen> present = m_watch.present();

    // Slots named (on the command line, in a profile) exist from the start,
    // their adapters there or not, and no other adapter is touched; with
    // --all (or none named) the adapters make them.
    if (!choice.named.isEmpty()) {
        for (const ProfileSlot &wanted : choice.named)
            addNamedSlot(wanted, present);
    } else if (!choice.port.isEmpty() || !choice.serial.isEmpty()) {
        addNamedSlot(ProfileSlot{choice.port, choice.serial, QString()}, present);
    } else {
        for (const AdapterSeen &adapter : present)
            placeAdapter(adapter, choice);
    }

    while (m_run.taking() || !allEnded()) {
        for (const AdapterSeen &change : m_watch.next(kWatchPeriod)) {
            if (change.change != AdapterSeen::Change::Removed) {
                placeAdapter(change, choice);
                continue;
            }
            const std::lock_guard lock(m_mutex);
            for (const auto &slot : m_slots) {
                if (!slot->port.isEmpty() && slot->port == change.portName) {
                    slot->port.clear();
                    slot->cycle->adapterGone();
                }
            }
        }
    }

    QList<SlotTally> tallies;
    const std::lock_guard lock(m_mutex);
    for (const auto &slot : m_slots) {
        slot->thread->wait();
        tallies << SlotTally{slot->cycle->name(), slot->cycle->passed(), slot->cycle->failed(), slot->cycle->halted()};
    }
    return tallies;
}

} // namespace quillmar
