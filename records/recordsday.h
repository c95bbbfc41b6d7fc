#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

namespace quillmar {

// Which clock a record's day is read on: UTC, as stored, or this machine's
// time zone (--local-time).
enum class DayClock { Utc, Local };

// The day a moment belongs to on `clock`, as YYYY-MM-DD. A local day runs
// from its first moment (midnight, or the first moment after a skipped
// midnight) to the next day's first moment, so that every moment has one
// day and a day of a clock change is 23 or 25 hours long.
QString RecordDay(const QDateTime &time, DayClock clock);
// The hour of the day (0 to 23) a moment belongs to on `clock`.
int RecordHour(const QDateTime &time, DayClock clock);
// The first moment of `day` on `clock`, in UTC.
QDateTime DayStart(QDate day, DayClock clock);

} // namespace quillmar
