#pragma once

#include "hotplugwatch.h"
#include "looprun.h"
#include "portopener.h"
#include "slotcycle.h"
#include "slotplace.h"
#include "stationprofile.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmar {

class SlotClock;

// Which adapters become slots.
struct SlotChoice
{
    QString port;     // this port (a device, or better a /dev/serial/by-path link)
    QString serial;   // the adapter with this serial number
    bool all = false; // every adapter, now and plugged in later
    // A profile's slots: these and no other adapter, each by its port or
    // serial number and named by its label where it has one.
    QList<ProfileSlot> named;
};

// Which of the named slots an adapter is (by its port, a link to it or its
// serial number), as the loop places it; -1 when it is none of them.
qsizetype NamedSlotOf(const QList<ProfileSlot> &named, const AdapterSeen &adapter);

// How one slot's boards went, for the summary.
struct SlotTally
{
    QString slot;
    int passed = 0;
    int failed = 0;
    QString halted; // why the slot stopped taking boards of its own accord
};

// The automatic loop over every slot: a thread per slot running its cycle,
// and udev's events (on the thread that calls run()) telling the slots their
// adapters came or went.
//
// Threads: run()'s thread (the watch) makes the slots and alone reads and
// writes each Slot's port; each slot's thread runs its SlotCycle; stopTaking,
// cancel and the triggers may come from any other. Locks, always taken in
// this order and never the other way round: the loop's m_mutex (the slots'
// list, pending triggers), then a SlotCycle's own (what it shares), then a
// slot's clock. LoopRun's listener runs with none of these held, and takes
// the first.
class StationLoop
{
public:
    // The events for a slot, made once per slot as it is made.
    using EventsFactory = std::function<std::unique_ptr<SlotEvents>(const QString &slot)>;
    // The clock for a slot; real time unless a test says otherwise.
    using ClockFactory = std::function<std::unique_ptr<SlotClock>()>;

    StationLoop(const LoopSettings &settings, std::optional<int> count, EventsFactory events, PortOpener &ports,
                ClockFactory clocks = {});
    ~StationLoop();
    StationLoop(const StationLoop &) = delete;
    StationLoop &operator=(const StationLoop &) = delete;

    // Runs until no board is taken any more (a stop, the count, the triggers
    // ended) and every update has ended; then one tally per slot, in the
    // order the slots were made.
    QList<SlotTally> run(const SlotChoice &choice);

    // The first stop: no new boards; updates running finish. From any thread.
    void stopTaking();
    // The second: every update is called off at once. From any thread.
    void cancel();
    // Triggered runs (one slot): another board, and the end of them.
    void trigger(const QString &boardId);
    void triggersEnded();

private:
    struct Slot;

    Slot &addSlot(const QString &name, const SlotPlace &place);
    // A slot named before its adapter is seen: it waits for it if absent.
    void addNamedSlot(const ProfileSlot &wanted, const QList<AdapterSeen> &present);
    void placeAdapter(const AdapterSeen &adapter, const SlotChoice &choice);
    bool allEnded() const;

    const LoopSettings &m_settings;
    const EventsFactory m_eventsFor;
    const ClockFactory m_clockFor;
    LoopRun m_run;
    HotplugWatch m_watch;
    PortOpener &m_ports;

    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Slot>> m_slots;
    QStringList m_pendingTriggers;
    bool m_triggersEnded = false;
};

} // namespace quillmar
