#pragma once

#include "recordsquery.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace quillmar {

class RecordsStore;

// Everything a report page shows, read from the records of its period.
struct ReportFacts
{
    RecordsFilter filter; // the period and stations asked for
    DayClock clock = DayClock::Utc;
    QDateTime made; // when the report was made
    QList<SummaryRow> byDay;
    QList<SummaryRow> byDayStation;
    QList<SummaryRow> byStationSlot;
    QList<AttemptFacts> attempts; // oldest first
};

// Reads the facts of the filter's records from an open store.
std::optional<ReportFacts> ReadReportFacts(RecordsStore &store, const RecordsFilter &filter, DayClock clock,
                                           QString *error);

// One self-contained HTML page: styles inline, charts as inline SVG drawn
// here, nothing fetched from anywhere, so that it opens offline and can be
// mailed on. Every bar carries its figures as data-* attributes (the
// yield chart's those of a --summary --by day row, data-chart="yield-day",
// and of a --by day,station row, "yield"), for a reader and for the tests. Outside text (station, slot, path, cause) is escaped.
QByteArray ReportHtml(const ReportFacts &facts);

// Reads, renders and writes the page to `path` whole (a failed write leaves
// no half page). False with the reason.
bool WriteReport(RecordsStore &store, const RecordsFilter &filter, DayClock clock, const QString &path, QString *error);
bool WriteReportPage(const ReportFacts &facts, const QString &path, QString *error);

} // namespace quillmar
