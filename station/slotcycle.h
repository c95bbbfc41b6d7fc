#pragma once

#include "boardnumbers.h"
#include "slotevents.h"
#include "protocol.h"
#include "stationsettings.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <mutex>
#include <optional>

namespace quillmar {

class ByteChannel;
class LoopRun;
class PortOpener;
class SlotClock;
struct Image;

// How every slot of an automatic run works.
struct LoopSettings
{
    const Image &image;
    quint32 startAddress;
    StationSettings station;
    quint8 target = 0;
    // A board counts as gone once it has not answered for this long (and
    // missed at least two polls in a row).
    std::chrono::milliseconds gap{kDefaultGap};
    // Boards start on trigger() (one per call) instead of by showing up in
    // their boot loader, and no removal is waited for.
    bool triggered = false;
    // Each board gets a number of its own in its flash, taken before its
    // first attempt; none: every board gets the image as it is.
    std::optional<BoardNumbering> numbering;

    static constexpr std::chrono::milliseconds kPollPeriod{500};
    static constexpr std::chrono::milliseconds kDefaultGap{2000};
    // Two polls: one lost reply alone never makes a board gone.
    static constexpr std::chrono::milliseconds kMinGap{2 * kPollPeriod};
};

// The cycle of one slot (one adapter position): wait for a board in its boot
// loader, update it, report it, wait for it to go, and again, until the run
// takes no more boards. While waiting only GetStatus goes out, so a board
// running its application is never entered. Runs on a thread of its own;
// the other calls may come from any thread.
class SlotCycle
{
public:
    SlotCycle(QString name, const LoopSettings &settings, LoopRun &run, SlotClock &clock, PortOpener &ports,
              SlotEvents &events);

    // Until the run takes no more boards and the slot's update, if any, has ended.
    void run();

    // The slot's adapter is at this port (ttyACM0) now, with this serial number.
    void adapterAt(const QString &port, const QString &serial);
    // The adapter was pulled out: an update running ends as PortLost.
    void adapterGone();
    // Triggered slots: one more board to update, named boardId.
    void trigger(const QString &boardId);
    // No more triggers will come: once those given have run, the run ends.
    void triggersEnded();
    // The run stops: a wait on the records (a number's take) ends at once.
    void cutRecordsWaits();

    const QString &name() const { return m_name; }
    int passed() const;
    int failed() const;
    // Why the slot stopped taking boards of its own accord; empty when it did not.
    QString halted() const;

private:
    struct Adapter
    {
        QString port; // empty while unplugged
        QString serial;
        int plugs = 0; // counts plug-ins, so that a re-plug under the same name is still news
    };

    // What a wait for a board found.
    enum class Arrival {
        None,      // nothing yet: the adapter went, the run stopped, the port would not open
        NewBoard,  // a board to update
        LastBoard, // the slot's last board, still (or again) answering
    };

    Adapter adapter() const;
    bool samePlug(const Adapter &seen) const;
    void setState(SlotState state, const QString &port);
    // Waits in the Waiting state for a board.
    Arrival awaitBoard(const Adapter &at, QString &boardId);
    // Returns the status bytes the board left behind; none when another
    // board answered in its place (UpdateOutcome::BoardReplaced).
    std::optional<StatusBytes> update(const Adapter &at, BoardTicket ticket, const Image &image);
    // The slot takes no more boards, and the run none either: the board
    // before it and the slots' running updates end as they would.
    void halt(const QString &why);
    // True once the board that left `left` behind has gone (or a new one
    // took its place); false when something else happened first.
    bool awaitRemoval(const Adapter &at, const StatusBytes &left);
    // Before a retry: whether the board that just failed is still the one
    // on the line. After an attempt that saw the flash erased: the board
    // still shows its erase. After an earlier failure: it answered every
    // poll for a gap.
    bool stillErased(ByteChannel &port);
    bool boardStayed(ByteChannel &port, const StatusBytes &left);
    // The rest of the poll period begun at `start`: a pause news cuts short,
    // or within an update a plain wait.
    void waitOutPoll(std::chrono::steady_clock::duration start, bool inUpdate);

    const QString m_name;
    const LoopSettings &m_settings;
    LoopRun &m_run;
    SlotClock &m_clock;
    PortOpener &m_ports;
    SlotEvents &m_events;

    // What other threads (the loop's watch, a front end) tell the slot or
    // ask of it: only under m_mutex. The clock is called while holding it,
    // never the other way round (the loop's lock, then this one, then the
    // clock's: see StationLoop).
    struct Shared
    {
        Adapter adapter;
        bool updating = false;
        bool lost = false; // the adapter went during the update
        QStringList triggers;
        bool triggersEnded = false;
        int boards = 0;
        int passed = 0;
        int failed = 0;
        QString halted;
        bool waitsCut = false; // cutRecordsWaits() was called
    };
    mutable std::mutex m_mutex;
    Shared m_shared;

    // The run thread's own, never locked: the state last told.
    SlotState m_state = SlotState::Stopped;
    QString m_statePort;
    bool m_stateTold = false;

    // The run thread's own too. The status the slot's last board
    // left, for telling it from the next one: a board is new only when it
    // shows a fresh boot loader, since one that still carries its update's
    // state is the same board, however long it was silent.
    std::optional<StatusBytes> m_lastBoard;
    // Set while that board may still be on the slot: nothing is taken until
    // it has gone.
    bool m_awaitingRemoval = false;
    // The run thread's own as well, connection and all, but that it is made
    // and cut under m_mutex (a stop cuts its waits from another thread).
    std::optional<NumberTaker> m_numbers;
};

} // namespace quillmar
