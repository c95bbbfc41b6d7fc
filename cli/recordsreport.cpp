#include "recordsreport.h"

#include "console.h"
#include "flashrecord.h"
#include "printable.h"
#include "recordschoice.h"
#include "recordsrender.h"
#include "recordsspool.h"
#include "recordsstore.h"
#include "reportpage.h"

#include <QFileInfo>
#include <QSysInfo>

#include <optional>
#include <variant>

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
    if (delivery.left == 0) {
        console.complain(QStringLiteral("records spool emptied: %1 records sent from %2 to %3")
                             .arg(delivery.sent)
                             .arg(delivery.path, server.displayText()));
        return;
    }
    console.complain(QStringLiteral("records: %1 waiting in the spool %2 for %3, not read here (%4)")
                         .arg(delivery.left)
                         .arg(delivery.path, server.displayText(), server.redacted(delivery.why).simplified()));
}

// The records the options ask for; the refusal of a bad --image on the way.
std::variant<RecordsFilter, QString> FilterOf(const FlashOptions &options)
{
    RecordsFilter filter;
    filter.since = options.since;
    filter.until = options.until;
    filter.stations = options.stations;
    // "#3" is the board's number in its run: what --history shows for a
    // board without an id. An id that itself starts with "#" and is no
    // number stays an id.
    bool isNumber = false;
    const int number = options.board.startsWith(u'#') ? options.board.mid(1).toInt(&isNumber) : 0;
    if (isNumber && number > 0)
        filter.boardNumber = number;
    else
        filter.boardId = options.board;
    filter.serialNumber = options.serialNumber;
    filter.limit = options.limit;
    filter.idPrefix = options.logId;
    if (!options.imageFilter.isEmpty()) {
        if (const auto why = SetImageFilter(filter, options.imageFilter, options.format))
            return *why;
    }
    return filter;
}

// What one read found: the history's records or the summary's rows.
struct RecordsRead
{
    QList<FlashRecord> records;
    QList<SummaryRow> rows;
};

// Reads the store as the query asks (the report written straight from it);
// nothing, having said why, when it cannot.
std::optional<RecordsRead> ReadStore(const FlashOptions &options, const RecordsLocation &location,
                                     RecordsFilter &filter, const SummaryShape &shape, bool &reported, Console &console)
{
    RecordsRead read;
    RecordsStore store;
    QString error;
    if (!store.openForReading(location, &error)) {
        console.complain(QStringLiteral("cannot open the records at %1: %2")
                             .arg(Printable(location.displayText()), Printable(location.redacted(error))));
        return std::nullopt;
    }
    // A run of this host that is gone is shown as it ended: interrupted
    // (the next update marks it so in the store; reading writes nothing).
    filter.goneRunsOf = QSysInfo::machineHostName();
    if (options.query == RecordsQuery::Report) {
        if (!WriteReport(store, filter, shape.clock, options.reportPath, &error)) {
            console.complain(QStringLiteral("cannot write the report: %1").arg(location.redacted(error)));
            return std::nullopt;
        }
        reported = true;
        return read;
    }
    if (options.query == RecordsQuery::History) {
        const auto found = store.history(filter, &error);
        if (!found) {
            console.complain(QStringLiteral("cannot read the records: %1").arg(location.redacted(error)));
            return std::nullopt;
        }
        read.records = *found;
        if (!options.logId.isEmpty() && read.records.size() != 1) {
            console.complain(read.records.isEmpty() ? QStringLiteral("no record %1").arg(Printable(options.logId))
                                                    : QStringLiteral("%1 records start with %2: give more of the id")
                                                          .arg(read.records.size())
                                                          .arg(Printable(options.logId)));
            return std::nullopt;
        }
        return read;
    }
    const auto found = store.summary(filter, &error, shape);
    if (!found) {
        console.complain(QStringLiteral("cannot read the records: %1").arg(location.redacted(error)));
        return std::nullopt;
    }
    read.rows = *found;
    return read;
}

// The history or the summary in the form the options ask for.
ExitStatus PrintRead(const FlashOptions &options, const RecordsRead &read, const SummaryShape &shape, Console &console)
{
    const bool history = options.query == RecordsQuery::History;
    if (history && !options.logId.isEmpty()) {
        if (read.records.isEmpty()) {
            console.complain(QStringLiteral("no record %1").arg(Printable(options.logId)));
            return ExitStatus::Failed;
        }
        const FlashRecord &r = read.records.first();
        Print(console, options.json ? QString::fromUtf8(LogJsonLine(r)) : LogText(r));
    } else if (history) {
        if (options.json) {
            for (const FlashRecord &r : read.records)
                Print(console, QString::fromUtf8(HistoryJsonLine(r)));
        } else {
            Print(console, options.csv ? HistoryCsv(read.records) : HistoryText(read.records));
        }
    } else if (options.json) {
        for (const SummaryRow &row : read.rows)
            Print(console, QString::fromUtf8(SummaryJsonLine(row, shape.by)));
    } else {
        Print(console, options.csv ? SummaryCsv(read.rows, shape.by) : SummaryText(read.rows, shape));
    }
    return ExitStatus::Flashed;
}

} // namespace

ExitStatus PrintRecords(const FlashOptions &options, const RecordsLocation &location, Console &console)
{
    auto filtered = FilterOf(options);
    if (const auto *why = std::get_if<QString>(&filtered)) {
        console.complain(*why);
        return ExitStatus::Failed;
    }
    RecordsFilter &filter = std::get<RecordsFilter>(filtered);
    // A FIFO or a device would keep the read waiting, or read as no records.
    if (location.kind == RecordsLocation::Kind::Sqlite) {
        if (const auto kind = NotRegularFile(location.path)) {
            console.complain(
                QStringLiteral("cannot open the records at %1: %2").arg(Printable(location.displayText()), *kind));
            return ExitStatus::Failed;
        }
    }
    const SummaryShape shape{.by = options.by, .clock = options.localTime ? DayClock::Local : DayClock::Utc};
    RecordsRead read;
    if (location.kind == RecordsLocation::Kind::Postgres)
        DeliverSpoolFirst(location, console);
    // Reading must not make a file: none there is no records yet.
    if (location.kind != RecordsLocation::Kind::Sqlite || QFileInfo::exists(location.path)) {
        bool reported = false;
        const auto found = ReadStore(options, location, filter, shape, reported, console);
        if (!found)
            return ExitStatus::Failed;
        if (reported)
            return ExitStatus::Flashed;
        read = *found;
    }
    if (options.query == RecordsQuery::Report) {
        // No records yet: a page that says so.
        ReportFacts none;
        none.filter = filter;
        none.clock = shape.clock;
        none.made = QDateTime::currentDateTimeUtc();
        QString error;
        if (!WriteReportPage(none, options.reportPath, &error)) {
            console.complain(QStringLiteral("cannot write the report: %1").arg(error));
            return ExitStatus::Failed;
        }
        return ExitStatus::Flashed;
    }
    return PrintRead(options, read, shape, console);
}

} // namespace quillmar
