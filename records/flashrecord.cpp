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
QString Given(const QString &text)
{
    return text.isNull() ? QString(QLatin1String("")) : text;
}

QVariant Nullable(const QString &text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

} // namespace

QVariantList FlashRecordValues(const FlashRecord &r)
{
    const bool open = r.outcome == kOutcomeStarted || r.outcome == kOutcomeInterrupted;
    return {Given(r.id),
            Given(r.station),
            Given(r.slot),
            Given(r.port),
            Given(r.adapterSerial),
            r.boardNumber,
            Given(r.boardId),
            Given(r.operatorName),
            Given(r.imagePath),
            r.imageSize,
            int(r.imageCrc),
            Given(r.imageSha256),
            qint64(r.startAddress),
            Given(r.format),
            Given(r.pace),
            r.graceMs,
            r.retries,
            r.attempt,
            Given(r.outcome),
            r.ok,
            RecordTimeText(r.started),
            Nullable(RecordTimeText(r.ended)),
            open ? QVariant(QMetaType::fromType<double>()) : QVariant(r.seconds),
            Given(r.toolVersion),
            r.pid ? QVariant(r.pid) : QVariant(QMetaType::fromType<qint64>()),
            Nullable(r.bootId)};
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
    return QString::fromLatin1(file.readAll().trimmed());
}

} // namespace quillmar
