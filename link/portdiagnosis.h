#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace quillmar {

// Tells, after the fact, why a serial port could not be had, and whether
// ModemManager may get in the way, from what the system shows: the device
// node, lock files, /proc and udev's database. Where it looks is settable, so
// that tests can stage each cause.
class PortDiagnosis
{
public:
    // One English line, or empty when no cause can be told.
    QString explainFailure(const QString &nameOrPath) const;
    // One English line when ModemManager runs and the port is not marked for it
    // to leave alone (or that cannot be told); empty otherwise.
    QString modemManagerWarning(const QString &nameOrPath) const;

    void setProcDirectory(const QString &directory) { m_procDirectory = directory; }
    void setLockDirectories(const QStringList &directories) { m_lockDirectories = directories; }
    void setUdevDataDirectory(const QString &directory) { m_udevDataDirectory = directory; }
    // Root opens any device node, so a test cannot make a real open fail with
    // EACCES; this errno then stands in for the open's result.
    void setOpenError(int error) { m_openError = error; }

private:
    std::optional<pid_t> lockFileHolder(const QString &givenPath, const QString &devicePath) const;
    std::optional<pid_t> flockHolder(dev_t fileSystem, ino_t inode) const;
    std::optional<pid_t> openedBy(const QString &devicePath) const;
    std::optional<pid_t> holderOf(const QString &devicePath, const struct stat &st) const;
    QString busy(const QString &shown, std::optional<pid_t> holder) const;
    bool processAlive(pid_t pid) const;
    QString processName(pid_t pid) const;
    bool modemManagerRunning() const;
    bool ignoredByModemManager(dev_t device) const;

    QString m_procDirectory = QStringLiteral("/proc");
    // Where Qt (and other programs after the old UUCP habit) put LCK..<name>.
    QStringList m_lockDirectories = {QStringLiteral("/var/lock"), QStringLiteral("/run/lock")};
    QString m_udevDataDirectory = QStringLiteral("/run/udev/data");
    int m_openError = 0;
};

} // namespace quillmar
