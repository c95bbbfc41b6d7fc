#pragma once

#include "portproblem.h"

#include <QString>
#include <QStringList>

#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace quillmar {

// Tells, after the fact, why a serial port could not be had, from what the
// system shows: the path and its links, the device node, lock files, /proc.
// Where it looks is settable, so that tests can stage each cause.
class PortDiagnosis
{
public:
    // The problem, or nothing when none can be told (the port looks free).
    std::optional<PortProblem> diagnose(const QString &nameOrPath) const;

    void setProcDirectory(const QString &directory) { m_procDirectory = directory; }
    void setLockDirectories(const QStringList &directories) { m_lockDirectories = directories; }
    // Root opens any device node, so a test cannot make a real open fail with
    // EACCES; this errno then stands in for the open's result.
    void setOpenError(int error) { m_openError = error; }

    // The live process whose lock file (LCK..<name>) holds the port by
    // either of its paths, if any.
    std::optional<pid_t> lockFileHolder(const QString &givenPath, const QString &devicePath) const;

private:
    std::optional<pid_t> flockHolder(dev_t fileSystem, ino_t inode) const;
    std::optional<pid_t> openedBy(const QString &devicePath) const;
    std::optional<pid_t> holderOf(const QString &devicePath, const struct stat &st) const;
    PortProblem busy(PortProblem problem, std::optional<pid_t> holder) const;

    QString m_procDirectory = QStringLiteral("/proc");
    // Where Qt (and other programs after the old UUCP habit) put LCK..<name>.
    QStringList m_lockDirectories = {QStringLiteral("/var/lock"), QStringLiteral("/run/lock")};
    int m_openError = 0;
};

// PortDiagnosis as the system is.
std::optional<PortProblem> DiagnosePort(const QString &nameOrPath);

// The live process holding a port's lock file, as the system is.
std::optional<pid_t> PortLockHolder(const QString &nameOrPath);

} // namespace quillmar
