#pragma once

#include "slotevents.h"
#include "slotstate.h"

#include <QHash>
#include <QString>

#include <functional>
#include <mutex>

namespace quillmar {

// What the loop's slots are doing, as their events tell it, for what the
// command line decides from outside the loop: whether the end of stdin ends
// a triggered run (its slot has no adapter, so no line read can be updated),
// and whether a second stop signal called an update off.
class LoopWatch
{
public:
    // adapterAtStart: whether an adapter was there for the slot as the run
    // began, which holds until the slot tells its first state. tell: a line
    // for stderr.
    LoopWatch(bool adapterAtStart, std::function<void(const QString &)> tell);

    // How the run is told to take no more boards; called outside any lock
    // of the watch, from whichever thread saw the end.
    void setStopTaking(std::function<void()> stopTaking);

    // From the slots' threads.
    void stateChanged(const QString &slot, SlotState state);
    void boardArrived();
    void boardEnded(const BoardReport &report);
    // A line read on stdin, which asks for a board.
    void lineRead();

    // stdin has ended: with an adapter on the slot, the slot ends the run
    // once the lines read have been updated; without one, the run ends now
    // (or as soon as the slot's adapter goes, when no update is running).
    void inputEnded();

    // Whether some board's update was called off (a second stop signal).
    bool calledOff() const;

private:
    // With the lock held: whether the run is to end for want of an adapter.
    bool endsForWantOfAdapter() const;
    void stopIfDue(std::unique_lock<std::mutex> &lock);

    mutable std::mutex m_mutex;
    const bool m_adapterAtStart;
    const std::function<void(const QString &)> m_tell;
    int m_linesRead = 0;
    int m_boardsArrived = 0;
    QHash<QString, SlotState> m_states;
    bool m_inputEnded = false;
    bool m_stopped = false;
    bool m_calledOff = false;
    std::function<void()> m_stopTaking;
};

} // namespace quillmar
