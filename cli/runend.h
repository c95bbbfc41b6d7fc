#pragma once

#include "attemptreport.h"
#include "exitstatus.h"
#include "stationloop.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quillmar {

// How a run of updates ends: its exit status and, when a stop signal cut an
// update short (or records were not kept), the line that says so.
struct RunEnd
{
    ExitStatus status = ExitStatus::Failed;
    QString stopLine; // without the program's name; empty when there is nothing to say
};

// From how each update's last attempt ended and the stop signal caught (0:
// none). A signal that came when every update had already ended changes
// nothing: each outcome stands.
RunEnd EndOfRun(const QList<AttemptReport> &reports, int stoppedBy);

// The --all summary: one line per adapter, port, serial number (- when
// unknown) and outcome word, tab-separated, each field Printable.
QStringList SummaryLines(const QList<AttemptReport> &reports);

// How an automatic run ends: 0 when no board failed, 1 otherwise;
// stopSignals tells how many stop signals came (the first signal's number is stoppedBy).
RunEnd EndOfLoop(const QList<SlotTally> &tallies, int stoppedBy, int stopSignals);

// A run that would end 0 whose records were not all kept (notKept of them,
// at `where`) ends 3 ("flashed, but not on the record"), with the line that
// says so. Any other status stands: a failure is a failure, on the record or
// not.
RunEnd EndOfRecords(ExitStatus status, qsizetype notKept, const QString &where);

// The automatic run's summary: one line per slot, slot, boards passed,
// boards failed, tab-separated.
QStringList LoopSummaryLines(const QList<SlotTally> &tallies);

} // namespace quillmar
