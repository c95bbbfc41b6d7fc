#pragma once

#include "runplan.h"
#include "slotevents.h"
#include "stationloop.h"
#include "stationtoday.h"

#include <QHash>
#include <QObject>
#include <QThread>

#include <memory>
#include <mutex>

namespace quillmar {

class RecordsWriter;
class SerialPortOpener;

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
    // cause: why the board's last attempt failed, as the record keeps it.
    void boardEnded(const QString &slot, bool passed, const QString &outcomeWords, const QString &cause);
    // ms: since the attempt began.
    void logLine(const QString &slot, const QString &line, qint64 ms);
    // How far the attempt is through its steps (of StepMeter::kWhole), and
    // the step under way (an UpdateStep; bank: from 1, 0 for the steps of no bank).
    void progressStep(const QString &slot, int done, int step, int bank);
    void slotMade(const QString &slot);
};

// One run of the station: the automatic loop on a thread of its own, its
// slots' events handed to the window's thread as queued signals, and the
// records written as quillmar-flash writes them.
class StationRun : public QObject
{
    Q_OBJECT

public:
    explicit StationRun(RunPlan plan, QObject *parent = nullptr);
    ~StationRun() override;
    StationRun(const StationRun &) = delete;
    StationRun &operator=(const StationRun &) = delete;

    SlotSignals *slotSignals() { return &m_signals; }

    void start();
    void stopTaking();
    void cancel();
    void trigger(const QString &boardId);
    // Blocks until the loop has ended (after cancel(), at once).
    void wait();
    bool running() const;
    // Why records are not kept, when asked for and they cannot be.
    const QString &recordsProblem() const { return m_recordsProblem; }

signals:
    // Before the run takes its first board: the station's boards on the
    // record today (local time), per slot and of the run's image.
    void dayCounted(const quillmar::StationToday &today);
    void finished();

private:
    void countToday();

    const RunPlan m_plan;
    const LoopSettings m_settings; // the loop keeps a reference
    SlotSignals m_signals;
    std::unique_ptr<SerialPortOpener> m_ports;
    std::unique_ptr<RecordsWriter> m_writer;
    QString m_recordsProblem;
    std::unique_ptr<StationLoop> m_loop;
    std::unique_ptr<QThread> m_thread;
};

} // namespace quillmar
