/*
 * Reads a stored moment as a calendar day or an hour on the UTC or the machine's local clock, and
 * turns a day back into the UTC moment at which it begins.
 */
#include "recordsday.h"

#include <QTimeZone>

namespace quillmar {

namespace {

QDateTime OnClock(const QDateTime &time, DayClock clock)
{
    return clock == DayClock::Local ? time.toLocalTime() : time.toUTC();
}

} // namespace

QString RecordDay(const QDateTime &time, DayClock clock)
{
    return OnClock(time, clock).date().toString(Qt::ISODate);
}

int RecordHour(const QDateTime &time, DayClock clock)
{
    return OnClock(time, clock).time().hour();
}

QDateTime DayStart(QDate day, DayClock clock)
{
    return (clock == DayClock::Local ? day.startOfDay() : day.startOfDay(QTimeZone::utc())).toUTC();
}

} // namespace quillmar
