#include "stationrun.h"

#include "slottile.h"

#include <QElapsedTimer>

#include <tuple>

namespace quillmar {

namespace {

// A slot's events as signals; they reach the window's thread queued. The
// log lines go with their time in the attempt and a failed board with its
// cause, as the record keeps it.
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
    void attemptEnded(const AttemptReport &report, bool retrying) override
    {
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
    void hookEnded(const BoardTicket &board, const HookReport &hook) override
    {
        Q_UNUSED(board)
        emit m_signals.hookEnded(m_slot, QStringLiteral("%1: %2").arg(hook.program, hook.status()), hook.ok());
    }
    void boardEnded(const BoardReport &report) override
    {
        emit m_signals.boardEnded(m_slot, report.passed(), OutcomeText(report.last.outcome),
                                  report.passed() ? QString() : report.last.cause);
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
};

} // namespace

StationRun::StationRun(RunPlan plan, QObject *parent)
    : QObject(parent), m_session(StationSession::Settings{
                           .plan = std::move(plan),
                           .count = std::nullopt,
                           .notice = {},
                           .withoutRecords = QStringLiteral("a profile with \"records\": \"\" updates without them")})
{
}

StationRun::~StationRun()
{
    m_session.cancel();
    wait();
}

void StationRun::start()
{
    // A QThread, not a bare thread: the watch and the ports want Qt's.
    m_thread.reset(QThread::create([this] {
        const SessionOpened opened = m_session.openAndWait();
        emit this->opened(opened.ready, opened.refusal, opened.warning);
        if (opened.ready) {
            // A store on a slow server must not hold up the window.
            if (m_session.keepsRecords())
                countToday();
            m_session.runLoop([this](const QString &slot) -> std::unique_ptr<SlotEvents> {
                emit m_signals.slotMade(slot);
                return std::make_unique<SignalledSlot>(m_signals, slot, m_session.plan().station.retries + 1);
            });
            m_session.finishRecords();
        }
        emit finished();
    }));
    m_thread->start();
}

void StationRun::countToday()
{
    const RunPlan &plan = m_session.plan();
    if (auto today =
            ReadStationToday(plan.records.location, plan.base.station, QDate::currentDate(), plan.base.imageSha256))
        emit dayCounted(*today);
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
