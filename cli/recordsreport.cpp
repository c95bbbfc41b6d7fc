#include "recordsreport.h"

#include "console.h"
#include "flashrecord.h"
#include "recordschoice.h"
#include "recordsrender.h"
#include "recordsstore.h"

#include <QFileInfo>
#include <QSysInfo>

namespace quillmar {

namespace {

void Print(Console &console, const QString &text)
{
    if (!text.isEmpty())
        console.out(text.endsWith(u'\n') ? text.chopped(1) : text);
}

} // namespace

ExitStatus PrintRecords(const FlashOptions &options, const RecordsLocation &location, Console &console)
{
    RecordsFilter filter;
    filter.since = options.since;
    filter.boardId = options.board;
    if (!options.imageFilter.isEmpty()) {
        if (const auto why = SetImageFilter(filter, options.imageFilter, options.format)) {
            console.complain(*why);
            return ExitStatus::Failed;
        }
    }
    const bool history = options.query == RecordsQuery::History;
    QList<FlashRecord> records;
    QList<SummaryRow> rows;
    // Reading must not make a file: none there is no records yet.
    if (location.kind != RecordsLocation::Kind::Sqlite || QFileInfo::exists(location.path)) {
        RecordsStore store;
        QString error;
        if (!store.open(location, &error)) {
            console.complain(QStringLiteral("cannot open the records at %1: %2")
                                 .arg(location.displayText(), location.redacted(error)));
            return ExitStatus::Failed;
        }
        // A run of this host that is gone is shown as it ended: interrupted.
        // Another tool may hold the write lock; the marks then wait for a run.
        QString ignored;
        store.markInterrupted(QSysInfo::machineHostName(), &ignored);
        if (history) {
            const auto found = store.history(filter, &error);
            if (!found) {
                console.complain(QStringLiteral("cannot read the records: %1").arg(location.redacted(error)));
                return ExitStatus::Failed;
            }
            records = *found;
        } else {
            const auto found = store.summary(filter, &error);
            if (!found) {
                console.complain(QStringLiteral("cannot read the records: %1").arg(location.redacted(error)));
                return ExitStatus::Failed;
            }
            rows = *found;
        }
    }
    if (history) {
        if (options.json) {
            for (const FlashRecord &r : records)
                Print(console, QString::fromUtf8(HistoryJsonLine(r)));
        } else {
            Print(console, options.csv ? HistoryCsv(records) : HistoryText(records));
        }
    } else if (options.json) {
        for (const SummaryRow &row : rows)
            Print(console, QString::fromUtf8(SummaryJsonLine(row)));
    } else {
        Print(console, options.csv ? SummaryCsv(rows) : SummaryText(rows));
    }
    return ExitStatus::Flashed;
}

} // namespace quillmar
