#pragma once

#include "flashrecord.h"
#include "recordsquery.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace quillmar {

// The history and summary as a person, a script and a spreadsheet read them.
// JSON and CSV name the fields by their (stable) column names.

// How many of a record's id the history shows: enough to tell the records of
// a line's day apart, and what --log takes back.
inline constexpr qsizetype kShortIdLength = 8;

// Aligned columns with a header: the id's beginning, started (UTC), station,
// port, board (its id, else "#N", its number in the run), the serial number
// its pool gave it ("-" when none), image, CRC (four hex digits), start
// address (0x0800C800), outcome, seconds, operator.
QString HistoryText(const QList<FlashRecord> &records);
// One object per line, every column.
QByteArray HistoryJsonLine(const FlashRecord &record);
// A header of column names, then a row per record (RFC 4180 quoting); the
// CRC and the start address in hex as the text shows them, a missing value
// (a serial number the run did not give) an empty field.
QString HistoryCsv(const QList<FlashRecord> &records);

// Per the grouping's keys (day and image by default; JSON and CSV name them
// by their columns): boards, passed, first-pass, yield and first-pass yield,
// attempts and the count of each outcome of the attempts that failed.
QString SummaryText(const QList<SummaryRow> &rows, const SummaryShape &shape = {});
QByteArray SummaryJsonLine(const SummaryRow &row, const SummaryGrouping &by = kDefaultGrouping);
QString SummaryCsv(const QList<SummaryRow> &rows, const SummaryGrouping &by = kDefaultGrouping);

// One attempt's log, a line per log line as stored ("+1234 ms", a tab, its
// text), then "detail: " and its cause when it failed; as JSON one object
// whose "log" is an array of {"ms", "text"}.
QString LogText(const FlashRecord &record);
QByteArray LogJsonLine(const FlashRecord &record);

// A CSV field: quoted when it must be; text a spreadsheet would take for a
// formula (=, +, -, @ first) gets a leading apostrophe, since board ids come
// from outside. Tabs and line breaks are kept, quoted: a spreadsheet shows
// them. Other control characters are written out as in the text forms: CSV
// has no way to carry them, a spreadsheet shows nothing of them, and a CSV
// printed on a terminal would obey them. JSON keeps every text exact.
QString CsvField(const QString &text, bool isText = true);

} // namespace quillmar
