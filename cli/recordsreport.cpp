#include "recordsreport.h"

#include "console.h"
#include "flashrecord.h"
#include "recordschoice.h"
#include "recordsrender.h"
#include "recordsspool.h"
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

// Records a run left in its spool while the server was away belong on the
// server before it is read: sent when it answers, else said to be waiting.
void DeliverSpoolFirst(const RecordsLocation &server, Console &console)
{
    const SpoolDelivery delivery = DeliverSpool(server);
    if (delivery.waiting == 0)
        return;
    if (delivery.sent == delivery.waiting) {
        console.complain(QStringLiteral("records spool emptied: %1 records sent from %2 to %3")
                             .arg(delivery.sent)
                             .arg(delivery.path, server.displayText()));
        return;
    }
    console.complain(QStringLiteral("records: %1 waiting in the spool %2 for %3, not read here (%4)")
                         .arg(delivery.waiting - delivery.sent)
                         .arg(delivery.path, server.displayText(), server.redacted(delivery.why).simplified()));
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
    if (location.kind == RecordsLocation::Kind::Postgres)
        DeliverSpoolFirst(location, console);
    // Reading must not make a file: none there is no records yet.
    if (location.kind != RecordsLocation::Kind::Sqlite || QFileInfo::exists(location.path)) {
        RecordsStore store;
        QString error;
        if (!store.openForReading(location, &error)) {
            console.complain(QStringLiteral("cannot open the records at %1: %2")
                                 .arg(location.displayText(), location.redacted(error)));
            return ExitStatus::Failed;
        }
        // A run of this host that is gone is shown as it ended: interrupted
        // (the next update marks it so in the store; reading writes nothing).
        filter.goneRunsOf = QSysInfo::machineHostName();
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
