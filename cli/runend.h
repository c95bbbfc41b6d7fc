#pragma once

#include "attemptreport.h"
#include "exitstatus.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quillmar {

// How a run of updates ends: its exit status and, when a stop signal cut an
// update short, the line that says so.
struct RunEnd
{
    ExitStatus status = ExitStatus::Failed;
    QString stopLine; // without the program's name; empty when no update was cut short
};

// From how each update's last attempt ended and the stop signal caught (0:
// none). A signal that came when every update had already ended changes
// nothing: each outcome stands.
RunEnd EndOfRun(const QList<AttemptReport> &reports, int stoppedBy);

// The --all summary: one line per adapter, port, serial number (- when
// unknown) and outcome word, tab-separated, each field Printable.
QStringList SummaryLines(const QList<AttemptReport> &reports);

} // namespace quillmar
