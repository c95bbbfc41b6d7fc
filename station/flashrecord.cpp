/*
 * Builds the row that one flashing attempt leaves in the records store. NewFlashRecord fills in
 * what is known at the start, FinishFlashRecord adds the outcome, end and duration, and
 * FlashRecordValues and FlashRecordColumns give the row as two lists matched by position. Times
 * are stored as UTC text, which RecordTimeText writes and RecordTimeFromText reads back.
 */
#include "flashrecord.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMetaType>
#include <QSysInfo>
#include <QUuid>

#include <pwd.h>
#include <unistd.h>

namespace quillmar {

namespace {

// Every column, in the order FlashRecord lists them.
constexpr const char *kColumns[] = {
    "id",           "station",      "slot",          "port",         "adapter_serial",
    "board_number", "board_id",     "operator",      "image_path",   "image_size",
    "image_crc",    "image_sha256", "start_address", "format",       "pace",
    "grace_ms",     "retries",      "attempt",       "outcome",      "ok",
    "started_at",   "ended_at",     "seconds",       "tool_version", "pid",
    "boot_id",
};

// Empty text is stored as '' in the NOT NULL columns, and as NULL in the
// ones that may be empty.
QString given(const QString &text)
{
    // Qt binds a null QString as SQL NULL, which a NOT NULL column would refuse; an empty one is
    // stored as text.
    return text.isNull() ? QString(QLatin1String("")) : text;
}

QVariant nullable(const QString &text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

} // namespace

QVariantList FlashRecordValues(const FlashRecord &r)
{
    // An attempt still open or cut short has no measured duration, so its seconds go in as NULL
    // instead of a misleading 0.
    const bool open = r.outcome == kOutcomeStarted || r.outcome == kOutcomeInterrupted;
    // Must keep the order and length of kColumns: a new column needs its entry at the same
    // position in both.
    return {given(r.id),
            given(r.station),
            given(r.slot),
            given(r.port),
            given(r.adapterSerial),
            r.boardNumber,
            given(r.boardId),
            given(r.operatorName),
            given(r.imagePath),
            r.imageSize,
            int(r.imageCrc),
            given(r.imageSha256),
            qint64(r.startAddress),
            given(r.format),
            given(r.pace),
            r.graceMs,
            r.retries,
            r.attempt,
            given(r.outcome),
            r.ok,
            RecordTimeText(r.started),
            nullable(RecordTimeText(r.ended)),
            open ? QVariant(QMetaType::fromType<double>()) : QVariant(r.seconds),
            given(r.toolVersion),
            r.pid ? QVariant(r.pid) : QVariant(QMetaType::fromType<qint64>()),
            nullable(r.bootId)};
}

QStringList FlashRecordColumns()
{
    QStringList names;
    for (const char *c : kColumns)
        names << QString::fromLatin1(c);
    return names;
}

FlashRecord NewFlashRecord()
{
    FlashRecord record;
    record.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    record.station = QSysInfo::machineHostName();
    record.operatorName = LoginName();
    record.pid = qint64(::getpid());
    // A pid can be used again after a reboot, so it identifies a process only together with the
    // boot id.
    record.bootId = BootId();
    record.started = QDateTime::currentDateTimeUtc();
    return record;
}

void FinishFlashRecord(FlashRecord &record, UpdateOutcome outcome, const QDateTime &ended)
{
    record.outcome = QString(OutcomeWord(outcome));
    record.ok = outcome == UpdateOutcome::Flashed;
    // An invalid end time means now.
    record.ended = ended.isValid() ? ended.toUTC() : QDateTime::currentDateTimeUtc();
    // Needs started to be set already; 12,345 ms between the two gives 12.345.
    record.seconds = double(record.started.msecsTo(record.ended)) / 1000.0;
}

QString Sha256Hex(QByteArrayView bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString RecordTimeText(const QDateTime &time)
{
    if (!time.isValid())
        return {};
    // 14:05 at UTC+2 becomes 12:05:00.000Z, so the stored texts sort in time order.
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QDateTime RecordTimeFromText(const QString &text)
{
    if (text.isEmpty())
        return {};
    return QDateTime::fromString(text, Qt::ISODateWithMs).toUTC();
}

QString LoginName()
{
    // The effective user first: sudo and services leave USER behind.
    if (const passwd *pw = ::getpwuid(::geteuid()); pw && pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

QString BootId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The kernel ends the id with a newline, which must not get into the column.
    return QString::fromLatin1(file.readAll().trimmed());
}

} // namespace quillmar
