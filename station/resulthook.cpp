/*
 * Runs an external program once for each board that has ended, and reports how that went.
 * HookedEvents wraps a slot's events and gathers the board and its final attempt; the first state
 * change after boardEnded starts the hook, with the result as a JSON line on its stdin and as
 * environment variables. The slot's thread waits in ResultHook::run until the program ends, or is
 * ended by its time-out or by cancel(). What came of it then goes onto the board's record, if it
 * has one, and to the wrapped events.
 */
#include "resulthook.h"

#include "flashrecord.h"
#include "recordswriter.h"
#include "resultline.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <unistd.h>

namespace quillmar {

namespace {

// How often a running hook is looked at: its end, its time-out, a stop.
constexpr int kLookMs = 50;
// No more of the hook's stderr is kept than its first line needs.
constexpr qsizetype kStderrKept = 4096;
// In characters, counted after the line is trimmed.
constexpr qsizetype kDetailMost = 300;

// The station blocks its stop signals in every thread (they are waited for)
// and ignores SIGPIPE; a hook starts with neither, in a group of its own, so
// that its time-out ends everything it started and a Ctrl-C meant for the
// station does not reach it.
void ChildSetUp()
{
    ::setpgid(0, 0);
    // This runs in the child between fork and exec, so only async-signal-safe calls belong here.
    // The signal mask and ignored signals outlive exec, which is why both are put back by hand.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &standard, nullptr);
}

QString FirstLine(const QByteArray &text)
{
    // Text without a newline is taken whole. A blank first line gives an empty detail, even if
    // more follows.
    const QString line = QString::fromUtf8(text.left(text.indexOf('\n') < 0 ? text.size() : text.indexOf('\n')));
    return line.trimmed().left(kDetailMost);
}

// A slot's events as the hook sees them: the board, its final attempt, and
// once the slot has said the board's end (its verdict state), the hook.
class HookedEvents : public ForwardingSlotOutputs<SlotEvents, SlotEvents>
{
public:
    HookedEvents(ResultHook &hook, std::unique_ptr<SlotEvents> inner, QString slot)
        : ForwardingSlotOutputs(std::move(inner)), m_hook(hook), m_slot(std::move(slot))
    {
    }

    void stateChanged(SlotState state, const QString &port) override
    {
        inner().stateChanged(state, port);
        // After the verdict is shown and before the slot looks for the next
        // board: the slot waits for its hook, the other slots do not.
        if (m_ended) {
            // Cleared before the hook runs, so that later state changes of the same board do not
            // start it again.
            m_ended = false;
            runHook();
        }
    }
    void boardArrived(const BoardTicket &board) override
    {
        m_board = board;
        // An attempt held over from an earlier board would otherwise be reported as this one's.
        m_last.reset();
        inner().boardArrived(board);
    }
    void attemptEnded(const AttemptReport &report, bool retrying) override
    {
        if (!retrying)
            m_last = report;
        inner().attemptEnded(report, retrying);
    }
    void boardEnded(const BoardReport &report) override
    {
        // RecordedSlot puts the record only into the report it passes on through attemptEnded, so
        // the attempt seen there goes before the board's own last report. Either way m_last is set
        // whenever m_ended is, which runHook() relies on.
        if (!m_last)
            m_last = report.last;
        m_ended = true;
        inner().boardEnded(report);
    }
    void halted(const QString &why) override { inner().halted(why); }
    void hookEnded(const BoardTicket &board, const HookReport &hook) override { inner().hookEnded(board, hook); }

private:
    void runHook();

    // Borrowed: the hook must outlive every slot's events that observe() made.
    ResultHook &m_hook;
    const QString m_slot;
    BoardTicket m_board;
    std::optional<AttemptReport> m_last;
    bool m_ended = false;
};

void HookedEvents::runHook()
{
    // A reference into m_last, which therefore may be reset only after its last use below.
    const AttemptReport &last = *m_last;
    QJsonObject fields = ResultFields(last, true);
    const QJsonObject board = BoardFields(m_slot, m_board);
    for (auto it = board.begin(); it != board.end(); ++it)
        fields.insert(it.key(), it.value());
    const bool ok = last.outcome == UpdateOutcome::Flashed;

    // The hook inherits the station's environment. Values that are not known are still inserted,
    // as empty ones, so that an inherited variable of the same name cannot show through.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUILLMAR_OK"), ok ? QStringLiteral("1") : QStringLiteral("0"));
    env.insert(QStringLiteral("QUILLMAR_OUTCOME"), QString(OutcomeWord(last.outcome)));
    env.insert(QStringLiteral("QUILLMAR_DETAIL"), last.cause);
    env.insert(QStringLiteral("QUILLMAR_BOARD"), QString::number(m_board.inRun));
    env.insert(QStringLiteral("QUILLMAR_BOARD_ID"), m_board.id);
    env.insert(QStringLiteral("QUILLMAR_SERIAL_NUMBER"), m_board.number ? QString::number(*m_board.number) : QString());
    env.insert(QStringLiteral("QUILLMAR_SLOT"), m_slot);
    env.insert(QStringLiteral("QUILLMAR_RECORD_ID"), last.record ? last.record->id : QString());
    env.insert(QStringLiteral("QUILLMAR_IMAGE_SHA256"), last.record && !last.record->imageSha256.isEmpty()
                                                            ? last.record->imageSha256
                                                            : m_hook.settings().imageSha256);

    const HookReport hook = m_hook.run(EventLine(QStringLiteral("result"), fields) + '\n', env);
    // Once more onto the board's record: what the hook did, never the
    // board's outcome.
    if (last.record && m_hook.writer()) {
        // The attempt's record is shared and const, so a copy is changed. It keeps its id, and the
        // store replaces the record with that id instead of adding a second one.
        FlashRecord record = *last.record;
        record.hookStatus = hook.status();
        record.hookDetail = hook.detail;
        m_hook.writer()->completed(record);
    }
    inner().hookEnded(m_board, hook);
    m_last.reset();
}

} // namespace

QString HookReport::status() const
{
    switch (end) {
    case End::Exited:
        return QStringLiteral("exit %1").arg(exitCode);
    case End::Signalled:
        return QStringLiteral("signal %1").arg(signal);
    case End::TimedOut:
        return QStringLiteral("timed out");
    case End::Stopped:
        return QStringLiteral("stopped");
    case End::NotStarted:
        return QStringLiteral("not started");
    }
    return {};
}

// Both alternatives are strings, so the index tells them apart: 0 is the program's absolute path,
// 1 the reason it cannot be used.
std::variant<QString, QString> CheckHookProgram(const QString &program)
{
    using Result = std::variant<QString, QString>;
    // As in a shell, a name with a slash is a path and any other is searched for in PATH.
    const QString found = program.contains(u'/') ? program : QStandardPaths::findExecutable(program);
    const QFileInfo file(found.isEmpty() ? program : found);
    if (found.isEmpty() || !file.exists())
        return Result(std::in_place_index<1>, QStringLiteral("the result hook %1 does not exist").arg(program));
    if (!file.isFile() || !file.isExecutable())
        return Result(std::in_place_index<1>,
                      QStringLiteral("the result hook %1 is not an executable file").arg(program));
    return Result(std::in_place_index<0>, file.absoluteFilePath());
}

ResultHook::ResultHook(HookSettings settings, RecordsWriter *writer) : m_settings(std::move(settings)), m_writer(writer)
{
}

void ResultHook::cancel()
{
    // A running hook is found out at its next look, within about kLookMs; nothing here clears the
    // flag, so later runs end as Stopped without starting.
    m_cancelled = true;
}

HookReport ResultHook::run(const QByteArray &input, const QProcessEnvironment &environment) const
{
    HookReport report;
    report.program = QFileInfo(m_settings.argv.value(0)).fileName();
    QElapsedTimer took;
    took.start();
    const auto done = [&] {
        report.seconds = double(took.elapsed()) / 1000.0;
        return report;
    };
    if (m_cancelled) {
        report.end = HookReport::End::Stopped;
        return done();
    }
    QProcess process;
    process.setProgram(m_settings.argv.value(0));
    process.setArguments(m_settings.argv.mid(1));
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setChildProcessModifier(ChildSetUp);
    process.start();
    if (!process.waitForStarted()) {
        // The report's end is still its default, NotStarted.
        report.detail = process.errorString();
        return done();
    }
    // ChildSetUp made the child leader of its own group, so its pid is the group's id. It is kept
    // now because processId() gives 0 once the process has ended, and a kill() of group 0 would
    // hit the station's own group.
    const qint64 group = process.processId();
    process.write(input);
    // Closes once the input is written, so that a hook reading stdin to its end gets there.
    process.closeWriteChannel();

    QByteArray err;
    const auto readErr = [&] {
        // Read even when enough is kept, so that a talkative hook does not pile up output in
        // QProcess. With 4000 bytes held and 500 more come, 96 are added.
        const QByteArray more = process.readAllStandardError();
        if (err.size() < kStderrKept)
            err += more.left(kStderrKept - err.size());
    };
    const QDeadlineTimer limit(m_settings.timeout);
    // Unset until the hook is told to end, then the time SIGKILL is due; Forever after that, so
    // each signal is sent once.
    std::optional<QDeadlineTimer> killAt;
    // waitForFinished() also returns false for a process that has already ended, hence the look at
    // its state.
    while (!process.waitForFinished(kLookMs) && process.state() != QProcess::NotRunning) {
        readErr();
        if (!killAt && (m_cancelled || limit.hasExpired())) {
            report.end = m_cancelled ? HookReport::End::Stopped : HookReport::End::TimedOut;
            ::kill(pid_t(-group), SIGTERM);
            killAt = QDeadlineTimer(HookSettings::kKillGrace);
        } else if (killAt && killAt->hasExpired()) {
            ::kill(pid_t(-group), SIGKILL);
            killAt = QDeadlineTimer(QDeadlineTimer::Forever);
        }
    }
    readErr();
    report.detail = FirstLine(err);
    // A hook that was told to end stays Stopped or TimedOut, even if it then exits with 0.
    if (killAt)
        return done();
    if (process.exitStatus() == QProcess::CrashExit) {
        report.end = HookReport::End::Signalled;
        // On Unix, QProcess gives the signal's number as the exit code of a crashed process: a
        // hook killed by signal 9 reads "signal 9".
        report.signal = process.exitCode();
    } else {
        report.end = HookReport::End::Exited;
        report.exitCode = process.exitCode();
    }
    return done();
}

std::unique_ptr<SlotEvents> ResultHook::observe(std::unique_ptr<SlotEvents> events, const QString &slot)
{
    return std::make_unique<HookedEvents>(*this, std::move(events), slot);
}

std::unique_ptr<SlotEvents> WithResultHook(ResultHook *hook, std::unique_ptr<SlotEvents> events, const QString &slot)
{
    // Without a hook the events come back unwrapped.
    return hook ? hook->observe(std::move(events), slot) : std::move(events);
}

} // namespace quillmar
