#pragma once

#include "flashrecord.h"
#include "recordsquery.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace quillmar {

// The history and summary as a person, a script and a spreadsheet read them.
// JSON and CSV name the fields by their (stable) column names.

// Aligned columns with a header: started (UTC), station, port, board, image,
// CRC, outcome, seconds, operator.
QString HistoryText(const QList<FlashRecord> &records);
// One object per line, every column.
QByteArray HistoryJsonLine(const FlashRecord &record);
// A header of column names, then a row per record (RFC 4180 quoting).
QString HistoryCsv(const QList<FlashRecord> &records);

// Per day and image: total, passed, pass rate and the count of each outcome.
QString SummaryText(const QList<SummaryRow> &rows);
QByteArray SummaryJsonLine(const SummaryRow &row);
QString SummaryCsv(const QList<SummaryRow> &rows);

// A CSV field: quoted when it must be; text a spreadsheet would take for a
// formula (=, +, -, @ first) gets a leading apostrophe, since board ids come
// from outside. Tabs and line breaks are kept, quoted: a spreadsheet shows
// them. Other control characters are written out as in the text forms: CSV
// has no way to carry them, a spreadsheet shows nothing of them, and a CSV
// printed on a terminal would obey them. JSON keeps every text exact.
QString CsvField(const QString &text, bool isText = true);

} // namespace quillmar
