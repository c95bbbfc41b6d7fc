/*
 * Turns the results of finished updates into an exit status and the lines that describe them. The
 * functions print nothing and share no state; everything comes in as arguments. EndOfRun and
 * EndOfLoop judge the outcomes, while EndOfRecords takes a status already settled and can only
 * turn Flashed into Unrecorded.
 */
#include "runend.h"

#include "printable.h"

#include <algorithm>

namespace quillmar {

RunEnd EndOfRun(const QList<AttemptReport> &reports, int stoppedBy)
{
    // The empty check matters: all_of is true for an empty list, so a run without reports would
    // count as flashed.
    const auto ended = [&](UpdateOutcome outcome) {
        return !reports.isEmpty() && std::all_of(reports.begin(), reports.end(), [&](const AttemptReport &r) {
            return r.outcome == outcome;
        });
    };
    const bool cut = std::any_of(reports.begin(), reports.end(),
                                 [](const AttemptReport &r) { return r.outcome == UpdateOutcome::Cancelled; });
    RunEnd end;
    // Every report must be Flashed: two flashed and one cancelled by signal 2 give Failed and the
    // stop line.
    end.status = ended(UpdateOutcome::Flashed) ? ExitStatus::Flashed : ExitStatus::Failed;
    if (cut && stoppedBy != 0)
        end.stopLine = QStringLiteral("stopped by signal %1; the device is left mid-update").arg(stoppedBy);
    return end;
}

QStringList SummaryLines(const QList<AttemptReport> &reports)
{
    QStringList lines;
    // Printable writes out a tab inside a name, so each line keeps its three columns.
    for (const AttemptReport &r : reports)
        lines << QStringList{Printable(r.port), r.serial.isEmpty() ? QStringLiteral("-") : Printable(r.serial),
                             QString(OutcomeWord(r.outcome))}
                     .join(u'\t');
    return lines;
}

RunEnd EndOfLoop(const QList<SlotTally> &tallies, int stoppedBy, int stopSignals)
{
    RunEnd end;
    // A slot that stopped of its own accord left boards undone.
    const bool anyFailed = std::any_of(tallies.begin(), tallies.end(),
                                       [](const SlotTally &t) { return t.failed > 0 || !t.halted.isEmpty(); });
    // The signals don't affect the status: a loop stopped by one still ends Flashed if no slot
    // failed or halted.
    end.status = anyFailed ? ExitStatus::Failed : ExitStatus::Flashed;
    if (stopSignals >= 2)
        end.stopLine = QStringLiteral(
                           "stopped by signal %1; a second signal called the running updates off, their "
                           "boards are left mid-update")
                           .arg(stoppedBy);
    else if (stopSignals == 1)
        end.stopLine =
            QStringLiteral("stopped by signal %1: no new boards taken, the running updates finished").arg(stoppedBy);
    return end;
}

RunEnd EndOfRecords(ExitStatus status, qsizetype notKept, const QString &where)
{
    RunEnd end;
    end.status = status;
    if (status != ExitStatus::Flashed || notKept == 0)
        return end;
    end.status = ExitStatus::Unrecorded;
    // The count fills %1 first; the other two go in with one call, so a %3 inside the location's
    // text is not replaced.
    end.stopLine = QStringLiteral("flashed, but not on the record: %1 %2 not kept at %3")
                       .arg(notKept)
                       .arg(notKept == 1 ? QStringLiteral("record") : QStringLiteral("records"), Printable(where));
    return end;
}

QStringList LoopSummaryLines(const QList<SlotTally> &tallies)
{
    QStringList lines;
    // A halted slot shows only its counts here, so the status can be Failed while each line says 0
    // failed.
    for (const SlotTally &t : tallies)
        lines << QStringList{Printable(t.slot), QString::number(t.passed), QString::number(t.failed)}.join(u'\t');
    return lines;
}

} // namespace quillmar
