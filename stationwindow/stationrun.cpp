#include "stationrun.h"

#include "portdiagnosis.h"
#include "portwording.h"
#include "recordedslot.h"
#include "recordswriter.h"
#include "serialportopener.h"
#include "slottile.h"

#include <QElapsedTimer>

#include <tuple>

namespace quillmar {

namespace {

// A slot's events as signals; they reach the window's thread queued. The
// log lines go with their time in the attempt and a failed board with its
// cause, worded as the record words them.
class SignalledSlot : public SlotEvents
{
public:
    SignalledSlot(SlotSignals &to, QString slot, int attempts)
        : m_signals(to), m_slot(std::move(slot)), m_attempts(attempts)
    {
        m_attempt.start();
    }

    void LogLine(const LogMessage &message) override
    {
        emit m_signals.logLine(m_slot, message.text, m_attempt.elapsed());
        m_meter.heard(message);
        stepped();
    }
    // The tile's bar follows the steps; the bytes move it within a transfer.
    void setMaximum(qint32 maximum) override { Q_UNUSED(maximum) }
    void setPosition(qint32 position) override { Q_UNUSED(position) }
    void advance(qint32 n) override
    {
        m_meter.bytes(n);
        stepped();
    }
    void stepsPlanned(const UpdateSteps &steps) override
    {
        m_meter.plan(steps);
        m_shown = {-1, -1, -1};
        stepped();
    }
    void stepStarted(UpdateStep step, qint32 bank) override
    {
        m_meter.start(step, bank);
        stepped();
    }
    void stepPolled() override
    {
        m_meter.poll();
        stepped();
    }
    void portOpened(const QString &portName) override
    {
        Q_UNUSED(portName)
        m_attempt.start();
    }
    void dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset) override
    {
        m_lost = LostFrame{.sectorNumber = sectorNumber, .bankAddress = bankAddress, .offset = offset};
    }
    void attemptEnded(const AttemptReport &report, bool retrying) override
    {
        m_cause =
            AttemptCause(report.outcome, m_lost,
                         report.outcome == UpdateOutcome::PortUnavailable ? DiagnosePort(report.port) : std::nullopt);
        m_lost.reset();
        if (retrying) {
            m_attempt.start();
            emit m_signals.attemptStarted(m_slot, report.attempt + 1, m_attempts);
        }
    }
    void stateChanged(SlotState state, const QString &port) override
    {
        emit m_signals.stateChanged(m_slot, state, port);
    }
    void boardArrived(const BoardTicket &board) override
    {
        m_attempt.start();
        emit m_signals.boardArrived(m_slot, board.serial, board.id,
                                    board.number ? QString::number(*board.number) : QString());
    }
    void halted(const QString &why) override { emit m_signals.halted(m_slot, why); }
    void boardEnded(const BoardReport &report) override
    {
        emit m_signals.boardEnded(m_slot, report.passed(), OutcomeText(report.last.outcome),
                                  report.passed() ? QString() : m_cause);
    }

private:
    // Each thousandth once, with its step: a bank's fifty-byte frames move
    // it far less often than they come.
    void stepped()
    {
        const auto step = m_meter.step();
        const std::tuple shown{m_meter.done(), step ? int(step->step) : -1, step ? step->bank : 0};
        if (shown == m_shown)
            return;
        m_shown = shown;
        emit m_signals.progressStep(m_slot, std::get<0>(shown), std::get<1>(shown), std::get<2>(shown));
    }

    SlotSignals &m_signals;
    const QString m_slot;
    const int m_attempts;
    QElapsedTimer m_attempt;
    StepMeter m_meter;
    std::tuple<int, int, int> m_shown{-1, -1, -1};
    std::optional<LostFrame> m_lost;
    QString m_cause;
};

} // namespace

StationRun::StationRun(RunPlan plan, QObject *parent)
    : QObject(parent), m_plan(std::move(plan)), m_settings(m_plan.loop()), m_ports(std::make_unique<SerialPortOpener>())
{
    const RecordsLocation &records = m_plan.records.location;
    if (records.kind != RecordsLocation::Kind::None) {
        m_writer = std::make_unique<RecordsWriter>(RecordsWriter::Settings{records, {}, {}});
        QString error;
        if (!m_writer->waitOpened(&error)) {
            m_recordsProblem = records.redacted(error);
            m_writer.reset();
        }
    }
    m_loop = std::make_unique<StationLoop>(
        m_settings, std::nullopt,
        [this](const QString &slot) -> std::unique_ptr<SlotEvents> {
            emit m_signals.slotMade(slot);
            auto events = std::make_unique<SignalledSlot>(m_signals, slot, m_plan.station.retries + 1);
            if (!m_writer)
                return events;
            return std::make_unique<RecordedEvents>(std::move(events), *m_writer, m_plan.baseOf(slot));
        },
        *m_ports);
}

StationRun::~StationRun()
{
    cancel();
    wait();
    m_loop.reset();
}

void StationRun::start()
{
    // A QThread, not a bare thread: the watch and the ports want Qt's.
    m_thread.reset(QThread::create([this] {
        // A store on a slow server must not hold up the window.
        if (m_writer)
            countToday();
        m_loop->run(m_plan.choice);
        emit finished();
    }));
    m_thread->start();
}

void StationRun::countToday()
{
    if (auto today = ReadStationToday(m_plan.records.location, m_plan.base.station, QDate::currentDate(),
                                      m_plan.base.imagePath, m_plan.base.imageCrc))
        emit dayCounted(*today);
}

void StationRun::stopTaking()
{
    m_loop->stopTaking();
}

void StationRun::cancel()
{
    m_loop->cancel();
}

void StationRun::trigger(const QString &boardId)
{
    m_loop->trigger(boardId);
}

void StationRun::wait()
{
    if (m_thread)
        m_thread->wait();
}

bool StationRun::running() const
{
    return m_thread && !m_thread->isFinished();
}

} // namespace quillmar
