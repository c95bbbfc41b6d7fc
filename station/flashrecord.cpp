#include "flashrecord.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSysInfo>
#include <QUuid>

#include <pwd.h>
#include <unistd.h>

namespace quillmar {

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
