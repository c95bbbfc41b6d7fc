#pragma once

#include "runplan.h"
#include "slotevents.h"
#include "stationsession.h"
#include "stationtoday.h"

#include <QHash>
#include <QObject>
#include <QThread>

#include <memory>
#include <mutex>

namespace quillmar {

// What one slot reports, as the window's thread receives it.
class SlotSignals : public QObject
{
    Q_OBJECT

signals:
    void stateChanged(const QString &slot, quillmar::SlotState state, const QString &port);
    // id: what the trigger named the board, empty when it came by itself;
    // number: the serial number written into the board, empty when none.
    void boardArrived(const QString &slot, const QString &serial, const QString &id, const QString &number);
    // A retry of the board began: attempt `attempt` of `attempts`.
    void attemptStarted(const QString &slot, int attempt, int attempts);
    // The slot took no more boards, and why.
    void halted(const QString &slot, const QString &why);
    // The result hook ended for the slot's last board: "print-label: exit 3",
    // and whether it did what it should (exit 0).
    void hookEnded(const QString &slot, const QString &what, bool ok);
    // cause: why the board's last attempt failed, as the record keeps it.
    void boardEnded(const QString &slot, bool passed, const QString &outcomeWords, const QString &cause);
    // ms: since the attempt began.
    void logLine(const QString &slot, const QString &line, qint64 ms);
    // How far the attempt is through its steps (of StepMeter::kWhole), and
    // the step under way (an UpdateStep; bank: from 1, 0 for the steps of no bank).
    void progressStep(const QString &slot, int done, int step, int bank);
    void slotMade(const QString &slot);
};

// One run of the station: its session opened and then its automatic loop on
// a thread of its own, so that the window's thread never waits on a
// database, and its slots' events handed to the window's thread as queued
// signals.
class StationRun : public QObject
{
    Q_OBJECT

public:
    explicit StationRun(RunPlan plan, QObject *parent = nullptr);
    ~StationRun() override;
    StationRun(const StationRun &) = delete;
    StationRun &operator=(const StationRun &) = delete;

    SlotSignals *slotSignals() { return &m_signals; }
    // Stop, cancel and the triggers go to the session, from any thread.
    StationSession &session() { return m_session; }

    void start();
    // Blocks until the loop has ended (after the session's cancel(), at once).
    void wait();
    bool running() const;

signals:
    // The session's open: ready (with a warning when records are not kept),
    // else the run ends without taking a board, and why.
    void opened(bool ready, const QString &refusal, const QString &warning);
    // Before the run takes its first board: the station's boards on the
    // record today (local time), per slot and of the run's image.
    void dayCounted(const quillmar::StationToday &today);
    void finished();

private:
    void countToday();

    SlotSignals m_signals;
    StationSession m_session;
    std::unique_ptr<QThread> m_thread;
};

} // namespace quillmar
