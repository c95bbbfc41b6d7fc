#pragma once

#include "recordsquery.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>
#include <span>

namespace quillmar {

// One column a summary key stands for: its name in JSON and CSV (the
// records' own column name), its header in the text form, the column it is
// read from (none for the day, whose expression depends on the clock), and
// the row's value in each form.
struct SummaryField
{
    const char *name;
    const char *header;
    const char *column; // nullptr: the day
    void (*set)(SummaryRow &row, const QVariant &value);
    QString (*text)(const SummaryRow &row);
    QJsonValue (*json)(const SummaryRow &row);
    // Rows are grouped by it; one that is not is shown beside the keys (the
    // image's latest path).
    bool grouped = true;
};

// A word of --by and the fields it groups by, in their order.
struct SummaryKeyRow
{
    SummaryKey key;
    const char *word;
    std::span<const SummaryField> fields;
};

// Every key, in the order --by lists them.
std::span<const SummaryKeyRow> SummaryKeyRows();
const SummaryKeyRow &SummaryKeyRowOf(SummaryKey key);

// The fields of a grouping, key after key.
QList<const SummaryField *> SummaryFieldsOf(const SummaryGrouping &by);

// "day,station": the keys in the order given; nullopt for an unknown or
// repeated word, or none.
std::optional<SummaryGrouping> ParseSummaryGrouping(const QString &text);
// "day, station, slot, operator or image"
QString SummaryGroupingWords();

// The row's values of a grouping as one text, to find a row again.
QString SummaryRowKey(const SummaryRow &row, const QList<const SummaryField *> &fields);

} // namespace quillmar
