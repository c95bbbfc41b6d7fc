#pragma once

#include "discovery.h"
#include "recordssink.h"
#include "runplan.h"
#include "slotevents.h"
#include "stationloop.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillmar {

class Clock;
class RecordsStore;
class RecordsWriter;
class ResultHook;
class SerialPortOpener;

// How a session's open went: ready, or why the run cannot start.
struct SessionOpened
{
    bool ready = false;
    QString refusal;           // not ready: why, in the words both front ends give
    bool badArguments = false; // the refusal is what the run was asked (a first number for a pool that exists)
    bool ofRecords = false;    // the refusal is the records' (no record could be kept where they were asked)
    // Ready, but records are not kept (the default store could not be
    // opened): the warning to give.
    QString warning;
};

// One station run, assembled in one place for every front end: the records'
// writer, the ports, the chain each slot's events go through (the record of
// each attempt, the observers, the front end's renderer) and the automatic
// loop or the one update on each adapter. A front end builds it from its
// RunPlan, opens it, and passes in its renderer.
class StationSession
{
public:
    // What one slot of the loop tells, made as the slot is made.
    using Observer = std::function<std::unique_ptr<SlotEvents>(const QString &slot)>;
    // What one adapter's update tells, in a run of one update each.
    using UpdateRenderer = std::function<std::unique_ptr<SlotOutputs>(const AdapterPort &adapter)>;

    struct Settings
    {
        RunPlan plan;
        std::optional<int> count;    // the loop's: boards after which it ends
        RecordsNotice notice;        // the writer's (spooling, records lost), on its thread
        QString withoutRecords;      // how a refusal says to update without records
        PortOpener *ports = nullptr; // the adapters' ports; none: the serial ports (tests give theirs)
    };

    explicit StationSession(Settings settings);
    ~StationSession();
    StationSession(const StationSession &) = delete;
    StationSession &operator=(const StationSession &) = delete;

    const RunPlan &plan() const { return m_settings.plan; }

    // Every slot's events, every update's too, go to an observer made by
    // this as well, after the record has taken them. Before the run.
    void addObserver(Observer observer);

    // Opens the records' writer and makes the number pool ready, on a thread
    // of the session's own, and tells done there; cancel() calls it off
    // within a second. The session then keeps records only if it is ready.
    void open(std::function<void(const SessionOpened &)> done);
    // open(), waited for on this thread.
    SessionOpened openAndWait();
    bool keepsRecords() const { return m_writer != nullptr; }

    // The automatic loop over the plan's slots until no board is taken and
    // every update has ended; the renderer shows each slot's events.
    QList<SlotTally> runLoop(Observer renderer);
    // One update on each adapter, at once (none: the update searches).
    QList<AttemptReport> runOnce(const QList<AdapterPort> &adapters, UpdateRenderer renderer, Clock &clock);

    // The chain one loop slot's events go through: its records, then its
    // renderer and the observers.
    std::unique_ptr<SlotEvents> eventsFor(const QString &slot, std::unique_ptr<SlotEvents> rendered);

    // From any thread.
    void stopTaking();
    void cancel(); // an open under way, every update, and the records' waits
    void trigger(const QString &boardId);
    void triggersEnded();
    // Every records' statement, the pool's in the open too, may take at most
    // a moment from now on.
    void hurry();

    // The records written for a bounded time, at the run's end (on the run's
    // thread: it may wait on a server); the records not kept (0 without
    // records).
    qsizetype finishRecords();

private:
    SessionOpened openHere();
    SessionOpened openRecords();
    std::vector<std::unique_ptr<SlotEvents>> observersFor(const QString &slot);

    const Settings m_settings;
    const LoopSettings m_loopSettings; // the loop keeps a reference
    std::vector<Observer> m_observers;
    std::unique_ptr<SerialPortOpener> m_serialPorts; // unless the settings give ports
    PortOpener &m_ports;
    std::unique_ptr<RecordsWriter> m_writer;
    std::unique_ptr<ResultHook> m_hook;        // after each board's result, where the plan has one
    std::unique_ptr<RecordsStore> m_poolStore; // while the pool is made ready
    std::unique_ptr<StationLoop> m_loop;
    Observer m_renderer;
    std::atomic<bool> m_cancelled{false};
    std::mutex m_openLock; // m_writer and m_poolStore while the open is under way
    std::unique_ptr<std::thread> m_opener;
};

} // namespace quillmar
