/*
 * Renders history, summaries and logs as text for people and as JSON with one object per line, and
 * the first two as CSV as well. The history's JSON and CSV take their columns from
 * FlashRecordColumns() and the summaries take their keys from SummaryFieldsOf(), so a new column
 * appears there by itself, while the history table lists its columns by hand. Text from outside is
 * made printable in Aligned() for tables, in CsvField() for CSV and line by line in LogText();
 * JSON carries it as stored. The functions keep no state and return their result for the caller to
 * write.
 */
#include "recordsrender.h"

#include "printable.h"
#include "summarykeys.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>

namespace quillmar {

namespace {

QString CrcText(quint16 crc)
{
    // Padded with zeros to four digits: 0x2F gives 002F.
    return QStringLiteral("%1").arg(crc, 4, 16, QLatin1Char('0')).toUpper();
}

// Rows of cells into columns two spaces apart, the last one unpadded. Every
// cell is Printable: a board id, an operator or a station name comes from
// outside and must not drive the terminal it is shown on.
QString Aligned(QList<QStringList> rows)
{
    // This comes before the measuring, so that the widths are those of the text shown.
    for (QStringList &row : rows) {
        for (QString &cell : row)
            cell = Printable(cell);
    }
    QList<qsizetype> widths;
    for (const QStringList &row : rows) {
        for (qsizetype i = 0; i < row.size(); ++i) {
            // The list of widths grows with the longest row, so rows may differ in their number of
            // cells.
            if (widths.size() <= i)
                widths << 0;
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    QString out;
    for (const QStringList &row : rows) {
        QString line;
        // A column whose widest cell has 7 characters is padded to 9. The last cell gets no
        // padding, so lines do not end in spaces.
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        out += line + QLatin1Char('\n');
    }
    return out;
}

QString AddressText(quint32 address)
{
    // toUpper() raises the prefix too, so it is put back: 0x0800abcd becomes 0X0800ABCD, then
    // 0x0800ABCD.
    return QStringLiteral("0x%1")
        .arg(address, 8, 16, QLatin1Char('0'))
        .toUpper()
        .replace(QStringLiteral("0X"), QStringLiteral("0x"));
}

// The board as a person finds it again: its id, else its number in the run.
QString BoardText(const FlashRecord &r)
{
    return r.boardId.isEmpty() ? QStringLiteral("#%1").arg(r.boardNumber) : r.boardId;
}

QString OutcomeCounts(const SummaryRow &row)
{
    QStringList counts;
    // A QMap is walked in key order, so the outcomes come in the same order in each row.
    for (auto it = row.outcomes.cbegin(); it != row.outcomes.cend(); ++it)
        counts << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
    return counts.join(QLatin1Char(' '));
}

QString Percent(double rate)
{
    // The percent sign is left to the column's heading: 0.875 gives 87.5.
    return QString::number(rate * 100, 'f', 1);
}

} // namespace

QString CsvField(const QString &text, bool isText)
{
    QString field = isText ? PrintableKeepingLines(text) : text;
    // A spreadsheet would take a text that begins with one of these for a formula; the apostrophe
    // keeps it text, so =1+1 is written '=1+1. Values that are not text skip this, so that -5
    // stays a number.
    if (isText && !field.isEmpty() && QStringLiteral("=+-@\t\r").contains(field.front()))
        field.prepend(QLatin1Char('\''));
    // Quoting comes last, so that the apostrophe ends up inside the quotes: =A,"B" becomes
    // "'=A,""B""". Line breaks are kept within a quoted field, which is how a log of several lines
    // fits into one.
    if (field.contains(QLatin1Char('"')) || field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('\n'))
        || field.contains(QLatin1Char('\r')))
        return QLatin1Char('"') + field.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
    return field;
}

QString HistoryText(const QList<FlashRecord> &records)
{
    // Headings and cells are matched by position alone, so a column added here needs its cell at
    // the same place in the rows below.
    QList<QStringList> rows = {{QStringLiteral("ID"), QStringLiteral("STARTED (UTC)"), QStringLiteral("STATION"),
                                QStringLiteral("PORT"), QStringLiteral("BOARD"), QStringLiteral("SERIAL"),
                                QStringLiteral("IMAGE"), QStringLiteral("CRC"), QStringLiteral("ADDRESS"),
                                QStringLiteral("OUTCOME"), QStringLiteral("SECONDS"), QStringLiteral("OPERATOR")}};
    for (const FlashRecord &r : records) {
        // These two have no end time and so no duration; a dash is shown instead of a 0.0 that
        // would look measured.
        const bool open = r.outcome == kOutcomeStarted || r.outcome == kOutcomeInterrupted;
        // The heading already says UTC, so the time loses its T and its closing Z:
        // 2026-12-15T21:44:50.123Z is shown as 2026-12-15 21:44:50.123.
        rows << QStringList{r.id.left(kShortIdLength),
                            RecordTimeText(r.started).replace(QLatin1Char('T'), QLatin1Char(' ')).chopped(1),
                            r.station,
                            r.port.isEmpty() ? QStringLiteral("-") : r.port,
                            BoardText(r),
                            r.serialNumber ? QString::number(*r.serialNumber) : QStringLiteral("-"),
                            QFileInfo(r.imagePath).fileName(),
                            CrcText(r.imageCrc),
                            AddressText(r.startAddress),
                            r.outcome,
                            open ? QStringLiteral("-") : QString::number(r.seconds, 'f', 1),
                            r.operatorName};
    }
    return Aligned(std::move(rows));
}

QByteArray HistoryJsonLine(const FlashRecord &record)
{
    const QStringList columns = FlashRecordColumns();
    const QVariantList values = FlashRecordValues(record);
    QJsonObject object;
    // An unset column is written as null instead of being left out, so that each line has the same
    // keys. Names and values are paired by index and must come in the same order.
    for (qsizetype i = 0; i < columns.size(); ++i)
        object.insert(columns[i], values[i].isNull() ? QJsonValue() : QJsonValue::fromVariant(values[i]));
    // The compact form has no line breaks of its own and escapes those within strings, so a record
    // stays on one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QString HistoryCsv(const QList<FlashRecord> &records)
{
    const QStringList columns = FlashRecordColumns();
    const qsizetype crcAt = columns.indexOf(QStringLiteral("image_crc"));
    const qsizetype addressAt = columns.indexOf(QStringLiteral("start_address"));
    QString out = columns.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    for (const FlashRecord &r : records) {
        QStringList fields;
        // fields.size() is the index of the column about to be written, so each pass has to append
        // exactly one field; an extra or a skipped one would shift the CRC and address cases onto
        // other columns.
        for (const QVariant &value : FlashRecordValues(r)) {
            // The CRC and the address as the device's documents write them.
            if (fields.size() == crcAt)
                fields << CrcText(r.imageCrc);
            else if (fields.size() == addressAt)
                fields << AddressText(r.startAddress);
            else if (value.isNull())
                fields << QString();
            else if (value.typeId() == QMetaType::Bool)
                fields << (value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
            else
                fields << CsvField(value.toString(), value.typeId() == QMetaType::QString);
        }
        out += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return out;
}

QString SummaryText(const QList<SummaryRow> &rows, const SummaryShape &shape)
{
    const QList<const SummaryField *> fields = SummaryFieldsOf(shape.by);
    QStringList header;
    for (const SummaryField *field : fields) {
        // The field without a database column is the day. Its heading names the clock, since one
        // record can fall on different days in UTC and in local time.
        header << (field->column ? QString::fromLatin1(field->header)
                                 : QStringLiteral("%1 (%2)").arg(
                                     QLatin1String(field->header),
                                     shape.clock == DayClock::Utc ? QStringLiteral("UTC") : QStringLiteral("local")));
    }
    header << QStringLiteral("BOARDS") << QStringLiteral("PASSED") << QStringLiteral("FIRST-PASS")
           << QStringLiteral("YIELD %") << QStringLiteral("FIRST-PASS %") << QStringLiteral("ATTEMPTS")
           << QStringLiteral("FAILED ATTEMPTS");
    QList<QStringList> table = {header};
    for (const SummaryRow &row : rows) {
        QStringList cells;
        // A table for a person: the hash's first digits tell images apart.
        for (const SummaryField *field : fields)
            cells << (qstrcmp(field->name, "image_sha256") == 0 ? field->text(row).left(8) + QStringLiteral("…")
                                                                : field->text(row));
        // These follow the seven fixed headings above in the same order. A row with 8 boards, 7 of
        // them passed, shows a yield of 87.5; one without boards shows 0.0.
        cells << QString::number(row.boards) << QString::number(row.passed) << QString::number(row.firstPass)
              << Percent(row.yield()) << Percent(row.firstPassYield()) << QString::number(row.attempts)
              << OutcomeCounts(row);
        table << cells;
    }
    return Aligned(std::move(table));
}

QByteArray SummaryJsonLine(const SummaryRow &row, const SummaryGrouping &by)
{
    QJsonObject outcomes;
    for (auto it = row.outcomes.cbegin(); it != row.outcomes.cend(); ++it)
        outcomes.insert(it.key(), it.value());
    QJsonObject object;
    for (const SummaryField *field : SummaryFieldsOf(by))
        object.insert(QLatin1String(field->name), field->json(row));
    object.insert(QStringLiteral("boards"), row.boards);
    object.insert(QStringLiteral("passed"), row.passed);
    object.insert(QStringLiteral("first_pass"), row.firstPass);
    // The rates are fractions here, 0.875 where the table shows 87.5.
    object.insert(QStringLiteral("yield"), row.yield());
    object.insert(QStringLiteral("first_pass_yield"), row.firstPassYield());
    object.insert(QStringLiteral("attempts"), row.attempts);
    object.insert(QStringLiteral("outcomes"), outcomes);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QString SummaryCsv(const QList<SummaryRow> &rows, const SummaryGrouping &by)
{
    const QList<const SummaryField *> fields = SummaryFieldsOf(by);
    QStringList header;
    for (const SummaryField *field : fields)
        header << QString::fromLatin1(field->name);
    header << QStringLiteral("boards") << QStringLiteral("passed") << QStringLiteral("first_pass")
           << QStringLiteral("yield") << QStringLiteral("first_pass_yield") << QStringLiteral("attempts")
           << QStringLiteral("outcomes");
    QString out = header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    for (const SummaryRow &row : rows) {
        QStringList cells;
        // The day and the CRC are of the tool's making; the rest came from
        // outside.
        for (const SummaryField *field : fields)
            cells << (field->column && qstrcmp(field->name, "image_crc") != 0 ? CsvField(field->text(row))
                                                                              : field->text(row));
        // Rates are fractions with four decimals, so 7 of 9 boards gives 0.7778. The outcome
        // counts share a single field, separated by spaces, which keeps the number of columns
        // fixed whatever outcomes occur.
        cells << QString::number(row.boards) << QString::number(row.passed) << QString::number(row.firstPass)
              << QString::number(row.yield(), 'f', 4) << QString::number(row.firstPassYield(), 'f', 4)
              << QString::number(row.attempts) << CsvField(OutcomeCounts(row));
        out += cells.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return out;
}

QString LogText(const FlashRecord &record)
{
    QString out;
    // The line's code is left out here; LogJsonLine() gives it.
    for (const RecordLogLine &line : RecordLogLines(record.log))
        out += QStringLiteral("+%1 ms\t%2\n").arg(line.offsetMs).arg(Printable(line.text));
    if (!record.detail.isEmpty())
        out += QStringLiteral("detail: %1\n").arg(Printable(record.detail));
    return out;
}

QByteArray LogJsonLine(const FlashRecord &record)
{
    QJsonArray lines;
    for (const RecordLogLine &line : RecordLogLines(record.log)) {
        QJsonObject entry{{QStringLiteral("ms"), line.offsetMs}, {QStringLiteral("text"), line.text}};
        // Lines from records without codes get no "code" key at all, rather than an empty one.
        if (!line.code.isEmpty())
            entry.insert(QStringLiteral("code"), line.code);
        lines.append(entry);
    }
    // The log is an array of entries here, whereas HistoryJsonLine() gives the column as one
    // stored string.
    const QJsonObject object{{QStringLiteral("id"), record.id},
                             {QStringLiteral("board_id"), record.boardId},
                             {QStringLiteral("board_number"), record.boardNumber},
                             {QStringLiteral("slot_label"), record.slotLabel},
                             {QStringLiteral("attempt"), record.attempt},
                             {QStringLiteral("outcome"), record.outcome},
                             {QStringLiteral("log"), lines},
                             {QStringLiteral("detail"), record.detail}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace quillmar
