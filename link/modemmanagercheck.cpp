/*
 * Decides whether ModemManager could disturb a port. check() first looks for the process in the
 * proc directory, then follows the given name to its device node and reads udev's record for that
 * node's numbers. It returns a problem unless the process is absent or the record says to ignore
 * the port.
 */
#include "modemmanagercheck.h"

#include "devicelookup.h"
#include "portpath.h"
#include "procfiles.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quillmar {

std::optional<PortProblem> ModemManagerCheck::check(const QString &nameOrPath) const
{
    const DeviceLookup lookup;
    if (!modemManagerRunning())
        return std::nullopt;
    const QString port = PortPath(nameOrPath);
    const QString device = ResolvePortPath(nameOrPath);
    struct stat st
    {
    };
    // When the node cannot be examined or is no character device, the ignore marks are not
    // consulted and the port is still reported.
    if (!device.isEmpty() && ::stat(QFile::encodeName(device).constData(), &st) == 0 && S_ISCHR(st.st_mode)
        && ignoredByModemManager(st.st_rdev))
        return std::nullopt;
    PortProblem problem;
    problem.kind = PortProblem::Kind::ModemManager;
    problem.port = port;
    problem.device = device == port ? QString() : device;
    return problem;
}

bool ModemManagerCheck::modemManagerRunning() const
{
    const QDir proc(m_procDirectory);
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qlonglong pid = entry.toLongLong(&numeric);
        if (numeric && ProcessName(m_procDirectory, pid_t(pid)) == QLatin1String("ModemManager"))
            return true;
    }
    return false;
}

bool ModemManagerCheck::ignoredByModemManager(dev_t device) const
{
    // Records of character devices are named by number: major 166, minor 0 gives
    // /run/udev/data/c166:0 with the default directory. Whole lines are compared, so a mark set to
    // 0 does not count.
    const QString record = QStringLiteral("%1/c%2:%3").arg(m_udevDataDirectory).arg(major(device)).arg(minor(device));
    const QStringList lines = ReadText(record).split(u'\n');
    return lines.contains(QLatin1String("E:ID_MM_DEVICE_IGNORE=1"))
        || lines.contains(QLatin1String("E:ID_MM_PORT_IGNORE=1"));
}

std::optional<PortProblem> CheckModemManager(const QString &nameOrPath)
{
    return ModemManagerCheck().check(nameOrPath);
}

} // namespace quillmar
