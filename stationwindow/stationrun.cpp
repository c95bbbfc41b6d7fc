#include "stationrun.h"

#include "recordsstore.h"

#include <QElapsedTimer>

namespace quillmar {

namespace {

// A slot's events as signals; they reach the window's thread queued. The
// log lines go with their time in the attempt and a failed board with its
// cause, as the record keeps it.
class SignalledSlot : public SlotEvents
{
public:
    SignalledSlot(SlotSignals &to, QString slot) : m_signals(to), m_slot(std::move(slot)) { m_attempt.start(); }

    void LogLine(const LogMessage &message) override
    {
        emit m_signals.logLine(m_slot, message.text, m_attempt.elapsed());
    }
    void setMaximum(qint32 maximum) override { emit m_signals.progressMaximum(m_slot, maximum); }
    void setPosition(qint32 position) override { emit m_signals.progressPosition(m_slot, position); }
    void advance(qint32 n) override { emit m_signals.progressAdvance(m_slot, n); }
    void portOpened(const QString &portName) override
    {
        Q_UNUSED(portName)
        m_attempt.start();
    }
    void attemptEnded(const AttemptReport &report, bool retrying) override
    {
        Q_UNUSED(report)
        if (retrying)
            m_attempt.start();
    }
    void stateChanged(SlotState state, const QString &port) override
    {
        emit m_signals.stateChanged(m_slot, state, port);
    }
    void boardArrived(const BoardTicket &board) override
    {
        m_attempt.start();
        emit m_signals.boardArrived(m_slot, board.serial, board.number ? QString::number(*board.number) : QString());
    }
    void halted(const QString &why) override { emit m_signals.halted(m_slot, why); }
    void hookEnded(const BoardTicket &board, const HookReport &hook) override
    {
        Q_UNUSED(board)
        emit m_signals.hookEnded(m_slot, QStringLiteral("%1: %2").arg(hook.program, hook.status()), hook.ok());
    }
    void boardEnded(const BoardReport &report) override
    {
        emit m_signals.boardEnded(m_slot, report.passed(),
                                  QString(OutcomeWord(report.last.outcome)).replace(u'_', u' '), report.last.cause);
    }

private:
    SlotSignals &m_signals;
    const QString m_slot;
    QElapsedTimer m_attempt;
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
                return std::make_unique<SignalledSlot>(m_signals, slot);
            });
            m_session.finishRecords();
        }
        emit finished();
    }));
    m_thread->start();
}

void StationRun::countToday()
{
    RecordsStore store; // read only: the writer keeps the store
    QString error;
    const RunPlan &plan = m_session.plan();
    if (!store.openForReading(plan.records.location, &error))
        return;
    if (const auto image = store.today(plan.base.imageSha256, &error))
        emit imageCounted(int(image->boards), int(image->passed));
    RecordsFilter today;
    today.since = QDate::currentDate().startOfDay();
    const auto history = store.history(today, &error);
    if (!history)
        return;
    QHash<QString, std::pair<int, int>> counts;
    for (const FlashRecord &r : *history) {
        if (r.ok)
            ++counts[r.slot].first;
        else if (r.outcome != kOutcomeStarted)
            ++counts[r.slot].second;
    }
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        emit dayCounted(it.key(), it->first, it->second);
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
