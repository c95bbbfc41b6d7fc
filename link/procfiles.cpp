/*
 * Reads small text files whole and answers questions about a process from its directory under a
 * given proc directory.
 */
#include "procfiles.h"

#include "devicelookup.h"

#include <QFile>
#include <QFileInfo>

namespace quillmar {

QString ReadText(const QString &path)
{
    const DeviceLookup lookup;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(file.readAll());
}

QString ProcessName(const QString &procDirectory, pid_t pid)
{
    // The kernel ends comm with a newline, which trimmed() removes.
    return ReadText(QStringLiteral("%1/%2/comm").arg(procDirectory).arg(pid)).trimmed();
}

bool ProcessAlive(const QString &procDirectory, pid_t pid)
{
    const DeviceLookup lookup;
    return QFileInfo::exists(QStringLiteral("%1/%2").arg(procDirectory).arg(pid));
}

} // namespace quillmar
