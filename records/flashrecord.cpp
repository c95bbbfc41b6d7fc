#include "flashrecord.h"

#include "recordsschema.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QFile>
#include <QMetaType>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>
#include <iterator>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace quillmar {

namespace {

// Empty text is stored as '' in the NOT NULL columns, and as NULL in the
// ones that may be empty.
QString Given(const QString &text)
{
    return text.isNull() ? QString(QLatin1String("")) : text;
}

QVariant Nullable(const QString &text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// A NOT NULL text column. It reads back as empty text rather than a null
// string, so that a record read compares equal to the one written.
template <QString FlashRecord::*Field>
constexpr RecordColumn Text(const char *name, const char *sqlType = "TEXT NOT NULL")
{
    return {name, sqlType, [](const FlashRecord &r) { return QVariant(Given(r.*Field)); },
            [](FlashRecord &r, const QVariant &v) { r.*Field = Given(v.toString()); }};
}

void ReadInto(int &field, const QVariant &value)
{
    field = value.toInt();
}

void ReadInto(qint64 &field, const QVariant &value)
{
    field = value.toLongLong();
}

void ReadInto(bool &field, const QVariant &value)
{
    field = value.toBool();
}

// A NOT NULL column stored as the field's own type.
template <auto Field>
constexpr RecordColumn Plain(const char *name, const char *sqlType)
{
    return {name, sqlType, [](const FlashRecord &r) { return QVariant(r.*Field); },
            [](FlashRecord &r, const QVariant &v) { ReadInto(r.*Field, v); }};
}

// An update under way, or one whose run ended before it could say how it
// went, has no duration yet.
bool IsOpen(const FlashRecord &r)
{
    return r.outcome == kOutcomeStarted || r.outcome == kOutcomeInterrupted;
}

// SQL types are those both SQLite and PostgreSQL take; times are ISO 8601
// text in UTC, so they sort and compare as text in both. The first schema
// version's DDL lists the columns of version 1 in this order and later
// versions add theirs at the end: existing databases were made from that
// text, so a row is never moved, retyped or renamed, only added.
constexpr RecordColumn kColumns[] = {
    Text<&FlashRecord::id>("id", "TEXT PRIMARY KEY"),
    Text<&FlashRecord::station>("station"),
    Text<&FlashRecord::slot>("slot"),
    Text<&FlashRecord::port>("port"),
    Text<&FlashRecord::adapterSerial>("adapter_serial"),
    Plain<&FlashRecord::boardNumber>("board_number", "INTEGER NOT NULL"),
    Text<&FlashRecord::boardId>("board_id"),
    Text<&FlashRecord::operatorName>("operator"),
    Text<&FlashRecord::imagePath>("image_path"),
    Plain<&FlashRecord::imageSize>("image_size", "BIGINT NOT NULL"),
    {"image_crc", "INTEGER NOT NULL", [](const FlashRecord &r) { return QVariant(int(r.imageCrc)); },
     [](FlashRecord &r, const QVariant &v) { r.imageCrc = quint16(v.toUInt()); }},
    Text<&FlashRecord::imageSha256>("image_sha256"),
    {"start_address", "BIGINT NOT NULL", [](const FlashRecord &r) { return QVariant(qint64(r.startAddress)); },
     [](FlashRecord &r, const QVariant &v) { r.startAddress = quint32(v.toLongLong()); }},
    Text<&FlashRecord::format>("format"),
    Text<&FlashRecord::pace>("pace"),
    Plain<&FlashRecord::graceMs>("grace_ms", "INTEGER NOT NULL"),
    Plain<&FlashRecord::retries>("retries", "INTEGER NOT NULL"),
    Plain<&FlashRecord::attempt>("attempt", "INTEGER NOT NULL"),
    Text<&FlashRecord::outcome>("outcome"),
    Plain<&FlashRecord::ok>("ok", "BOOLEAN NOT NULL"),
    {"started_at", "TEXT NOT NULL", [](const FlashRecord &r) { return QVariant(RecordTimeText(r.started)); },
     [](FlashRecord &r, const QVariant &v) { r.started = RecordTimeFromText(v.toString()); }},
    {"ended_at", "TEXT", [](const FlashRecord &r) { return Nullable(RecordTimeText(r.ended)); },
     [](FlashRecord &r, const QVariant &v) { r.ended = RecordTimeFromText(v.toString()); }},
    {"seconds", "DOUBLE PRECISION",
     [](const FlashRecord &r) { return IsOpen(r) ? QVariant(QMetaType::fromType<double>()) : QVariant(r.seconds); },
     [](FlashRecord &r, const QVariant &v) { r.seconds = v.toDouble(); }},
    Text<&FlashRecord::toolVersion>("tool_version"),
    {"pid", "BIGINT",
     [](const FlashRecord &r) { return r.pid ? QVariant(r.pid) : QVariant(QMetaType::fromType<qint64>()); },
     [](FlashRecord &r, const QVariant &v) { r.pid = v.toLongLong(); }, 2},
    {"boot_id", "TEXT", [](const FlashRecord &r) { return Nullable(r.bootId); },
     [](FlashRecord &r, const QVariant &v) { r.bootId = v.toString(); }, 2},
    {"slot_label", "TEXT", [](const FlashRecord &r) { return Nullable(r.slotLabel); },
     [](FlashRecord &r, const QVariant &v) { r.slotLabel = v.toString(); }, 3},
    {"detail", "TEXT", [](const FlashRecord &r) { return Nullable(r.detail); },
     [](FlashRecord &r, const QVariant &v) { r.detail = v.toString(); }, 3},
    {"log", "TEXT", [](const FlashRecord &r) { return Nullable(r.log); },
     [](FlashRecord &r, const QVariant &v) { r.log = v.toString(); }, 3},
    {"serial_number", "BIGINT",
     [](const FlashRecord &r) {
         return r.serialNumber ? QVariant(qint64(*r.serialNumber)) : QVariant(QMetaType::fromType<qint64>());
     },
     [](FlashRecord &r, const QVariant &v) {
         r.serialNumber = v.isNull() ? std::nullopt : std::optional<quint64>(quint64(v.toLongLong()));
     },
     4},
    {"hook_status", "TEXT", [](const FlashRecord &r) { return Nullable(r.hookStatus); },
     [](FlashRecord &r, const QVariant &v) { r.hookStatus = v.toString(); }, 5},
    {"hook_detail", "TEXT", [](const FlashRecord &r) { return Nullable(r.hookDetail); },
     [](FlashRecord &r, const QVariant &v) { r.hookDetail = v.toString(); }, 5},
};

static_assert(std::ranges::all_of(kColumns, [](const RecordColumn &c) { return c.since <= kRecordsSchemaVersion; }),
              "a column's schema version must be one the tool migrates to");

const QRegularExpression &CodeWord()
{
    static const QRegularExpression word(QStringLiteral("^[a-z][a-z0-9_]*$"));
    return word;
}

} // namespace

std::span<const RecordColumn> RecordColumns()
{
    return kColumns;
}

QVariantList FlashRecordValues(const FlashRecord &record)
{
    QVariantList values;
    values.reserve(qsizetype(std::size(kColumns)));
    for (const RecordColumn &column : kColumns)
        values << column.stored(record);
    return values;
}

QStringList FlashRecordColumns()
{
    QStringList names;
    for (const RecordColumn &column : kColumns)
        names << QString::fromLatin1(column.name);
    return names;
}

FlashRecord NewFlashRecord()
{
    FlashRecord record;
    record.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    record.station = QSysInfo::machineHostName();
    record.operatorName = LoginName();
    record.pid = qint64(::getpid());
    record.bootId = BootId();
    record.started = QDateTime::currentDateTimeUtc();
    return record;
}

void FinishFlashRecord(FlashRecord &record, UpdateOutcome outcome, const QDateTime &ended)
{
    record.outcome = QString(OutcomeWord(outcome));
    record.ok = outcome == UpdateOutcome::Flashed;
    record.ended = ended.isValid() ? ended.toUTC() : QDateTime::currentDateTimeUtc();
    record.seconds = double(record.started.msecsTo(record.ended)) / 1000.0;
}

QString Sha256Hex(QByteArrayView bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

std::optional<QString> ParseSha256Hex(const QString &text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (!hex.match(text).hasMatch())
        return std::nullopt;
    return text.toLower();
}

QString RecordTimeText(const QDateTime &time)
{
    if (!time.isValid())
        return {};
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QDateTime RecordTimeFromText(const QString &text)
{
    if (text.isEmpty())
        return {};
    return QDateTime::fromString(text, Qt::ISODateWithMs).toUTC();
}

QString RecordLogText(const QList<RecordLogLine> &lines)
{
    QString text;
    for (const RecordLogLine &line : lines) {
        QString body = line.text;
        body.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        const QString code = line.code.isEmpty() ? QString() : QLatin1Char(' ') + line.code;
        text += QStringLiteral("+%1 ms%2\t%3\n").arg(line.offsetMs).arg(code, body);
    }
    return text;
}

QList<RecordLogLine> RecordLogLines(const QString &text)
{
    QList<RecordLogLine> lines;
    for (const QString &row : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype tab = row.indexOf(QLatin1Char('\t'));
        RecordLogLine line;
        if (tab > 0 && row.startsWith(QLatin1Char('+'))) {
            // "+1234 ms", then the code where the line has one.
            const QStringList head = row.mid(1, tab - 1).split(QLatin1Char(' '));
            line.offsetMs = head.value(0).toLongLong();
            if (head.size() == 3 && CodeWord().match(head[2]).hasMatch())
                line.code = head[2];
        }
        QString body = tab >= 0 ? row.mid(tab + 1) : row;
        QString unescaped;
        for (qsizetype i = 0; i < body.size(); ++i) {
            if (body[i] == QLatin1Char('\\') && i + 1 < body.size()) {
                ++i;
                unescaped += body[i] == QLatin1Char('n') ? QLatin1Char('\n') : body[i];
            } else {
                unescaped += body[i];
            }
        }
        line.text = unescaped;
        lines << line;
    }
    return lines;
}

QString LoginName()
{
    // The effective user first: sudo and services leave USER behind. The
    // reentrant lookup: records are begun on several threads at once, and
    // getpwuid's shared buffer would hand one of them another's half-written
    // name.
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return qEnvironmentVariable("USER");
}

QString BootId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll().trimmed());
}

} // namespace quillmar
