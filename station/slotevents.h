#pragma once

#include "attemptreport.h"
#include "hookreport.h"
#include "slotoutputs.h"
#include "slotstate.h"

#include <QString>

#include <optional>

namespace quillmar {

// One board on one slot of the automatic loop.
struct BoardTicket
{
    int inRun = 0;                 // the board's number in the run, from 1
    int onSlot = 0;                // and on its slot, from 1
    QString id;                    // what the trigger named it (a scanned serial number); empty when it came by itself
    QString serial;                // the serial number of the adapter it is on, empty when unknown
    std::optional<quint64> number; // the serial number in its flash, when the run numbers boards
};

// How a board ended: its last attempt, as for one update.
struct BoardReport
{
    BoardTicket board;
    AttemptReport last;
    bool passed() const { return last.outcome == UpdateOutcome::Flashed; }
};

// What one slot of the automatic loop tells its front end, on the slot's own
// thread: its state as it changes, each board as it comes and goes, and the
// update in between (log lines, progress and attempts, as for one update).
class SlotEvents : public SlotOutputs
{
public:
    // port: the adapter's port now (ttyACM0), empty while it is unplugged.
    virtual void stateChanged(SlotState state, const QString &port) = 0;
    virtual void boardArrived(const BoardTicket &board) = 0;
    virtual void boardEnded(const BoardReport &report) = 0;
    // The slot stopped taking boards, and why (the board that came was not
    // touched): a run that numbers boards could not number it.
    virtual void halted(const QString &why) = 0;
    // The run's result hook ended for the board that ended last (see
    // ResultHook); nothing comes when the run has none.
    virtual void hookEnded(const BoardTicket &board, const HookReport &hook)
    {
        Q_UNUSED(board)
        Q_UNUSED(hook)
    }
};

} // namespace quillmar
