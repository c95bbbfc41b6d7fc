#include "portdiagnosis.h"

#include "discovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quillmar {

namespace {

constexpr QLatin1String kPlugHint("is the adapter plugged in?");
constexpr QLatin1String
    kAccessHint("install the udev rule (see README, Access to a real adapter) or add yourself to the dialout group");

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The path a user meant: a bare name is a device in /dev.
QString givenPath(const QString &nameOrPath)
{
    return nameOrPath.contains(u'/') ? nameOrPath : QStringLiteral("/dev/") + nameOrPath;
}

// The port as the user named it, and the device behind it when that differs.
QString shownPath(const QString &nameOrPath, const QString &devicePath)
{
    const QString given = givenPath(nameOrPath);
    return devicePath.isEmpty() || devicePath == given ? given : QStringLiteral("%1 (%2)").arg(given, devicePath);
}

// Qt names a port's lock file after the path it was opened by, less /dev/,
// with '/' as '_'.
QString lockFileName(const QString &path)
{
    QString name = path.startsWith(QLatin1String("/dev/")) ? path.mid(5) : path;
    name.replace(u'/', u'_');
    return QStringLiteral("LCK..") + name;
}

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(file.readAll());
}

// A descriptor's entry in /proc names the file as it was opened.
QString linkTarget(const QString &path)
{
    char target[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return n > 0 && size_t(n) < sizeof target ? QFile::decodeName(QByteArray(target, n)) : QString();
}

bool statPath(const QString &path, struct stat &st)
{
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

QString PortDiagnosis::explainFailure(const QString &nameOrPath) const
{
    if (nameOrPath.isEmpty())
        return QString();
    const QString given = givenPath(nameOrPath);
    bool exists = false;
    const QString device = FollowLinks(nameOrPath, &exists);
    if (!exists) {
        if (QFileInfo(given).isSymLink())
            return QStringLiteral("%1: leads to %2, which does not exist (%3)").arg(given, device, kPlugHint);
        return QStringLiteral("%1: no such device (%2)").arg(given, kPlugHint);
    }
    const QString shown = shownPath(nameOrPath, device);
    struct stat st
    {
    };
    if (!statPath(device, st))
        return QStringLiteral("%1: %2").arg(shown, systemError(errno));
    if (!S_ISCHR(st.st_mode))
        return QStringLiteral("%1: not a serial device").arg(shown);
    if (const auto holder = lockFileHolder(given, device))
        return busy(shown, holder);

    int error = m_openError;
    int fd = -1;
    if (error == 0) {
        fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            error = errno;
    }
    if (fd < 0) {
        switch (error) {
        case EACCES:
        case EPERM:
            return QStringLiteral("%1: permission denied; %2").arg(shown, kAccessHint);
        case EBUSY: // another opener set TIOCEXCL
            return busy(shown, holderOf(device, st));
        case ENOENT:
        case ENODEV:
        case ENXIO: // the node is there, the adapter behind it is gone
            return QStringLiteral("%1: no such device (%2)").arg(shown, kPlugHint);
        default:
            return QStringLiteral("%1: %2").arg(shown, systemError(error));
        }
    }
    // Opened only to try the lock, which goes again with the descriptor; the
    // holder keeps the line as it set it.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (locked)
        return busy(shown, holderOf(device, st));
    return QString();
}

QString PortDiagnosis::modemManagerWarning(const QString &nameOrPath) const
{
    if (!modemManagerRunning())
        return QString();
    const QString device = ResolvePortPath(nameOrPath);
    struct stat st
    {
    };
    if (!device.isEmpty() && statPath(device, st) && S_ISCHR(st.st_mode) && ignoredByModemManager(st.st_rdev))
        return QString();
    return QStringLiteral(
               "warning: ModemManager is running and may probe %1, which upsets the boot loader; "
               "install the udev rule (see README, Access to a real adapter) or stop ModemManager "
               "while flashing")
        .arg(shownPath(nameOrPath, device));
}

std::optional<pid_t> PortDiagnosis::lockFileHolder(const QString &givenPath, const QString &devicePath) const
{
    // Another program may have opened the port by another of its names.
    const QStringList names = givenPath == devicePath ? QStringList{lockFileName(devicePath)}
                                                      : QStringList{lockFileName(devicePath), lockFileName(givenPath)};
    for (const QString &directory : m_lockDirectories) {
        for (const QString &name : names) {
            const QString text = readText(QDir(directory).filePath(name));
            bool ok = false;
            const qlonglong pid = text.section(u'\n', 0, 0).trimmed().toLongLong(&ok);
            // A lock left by a process that is gone binds no one.
            if (ok && pid > 0 && processAlive(pid_t(pid)))
                return pid_t(pid);
        }
    }
    return std::nullopt;
}

std::optional<pid_t> PortDiagnosis::flockHolder(dev_t fileSystem, ino_t inode) const
{
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:567 0 EOF"; waiters are marked "->".
    const QString wanted = QStringLiteral("%1:%2:%3")
                               .arg(major(fileSystem), 2, 16, QLatin1Char('0'))
                               .arg(minor(fileSystem), 2, 16, QLatin1Char('0'))
                               .arg(quint64(inode));
    const QStringList lines = readText(m_procDirectory + QStringLiteral("/locks")).split(u'\n');
    for (const QString &line : lines) {
        const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
        if (fields.size() < 6 || fields.at(1) == QLatin1String("->"))
            continue;
        const qsizetype at = fields.indexOf(wanted);
        if (at < 1)
            continue;
        bool ok = false;
        const qlonglong pid = fields.at(at - 1).toLongLong(&ok);
        if (ok && pid > 0)
            return pid_t(pid);
    }
    return std::nullopt;
}

std::optional<pid_t> PortDiagnosis::holderOf(const QString &devicePath, const struct stat &st) const
{
    if (const auto holder = flockHolder(st.st_dev, st.st_ino))
        return holder;
    return openedBy(devicePath);
}

std::optional<pid_t> PortDiagnosis::openedBy(const QString &devicePath) const
{
    // A program that only set TIOCEXCL shows nowhere but in its descriptors,
    // and only to its own user or root.
    const QDir proc(m_procDirectory);
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qlonglong pid = entry.toLongLong(&numeric);
        if (!numeric || pid == ::getpid())
            continue;
        const QDir fds(proc.filePath(entry + QStringLiteral("/fd")));
        for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
            if (linkTarget(fds.filePath(fd)) == devicePath)
                return pid_t(pid);
        }
    }
    return std::nullopt;
}

QString PortDiagnosis::busy(const QString &shown, std::optional<pid_t> holder) const
{
    if (!holder)
        return QStringLiteral("%1: in use by another process").arg(shown);
    if (*holder == ::getpid())
        return QStringLiteral("%1: already open in this process").arg(shown);
    const QString name = processName(*holder);
    if (name.isEmpty())
        return QStringLiteral("%1: in use by process %2").arg(shown).arg(*holder);
    return QStringLiteral("%1: in use by process %2 (%3)").arg(shown).arg(*holder).arg(name);
}

bool PortDiagnosis::processAlive(pid_t pid) const
{
    return QFileInfo::exists(QStringLiteral("%1/%2").arg(m_procDirectory).arg(pid));
}

QString PortDiagnosis::processName(pid_t pid) const
{
    return readText(QStringLiteral("%1/%2/comm").arg(m_procDirectory).arg(pid)).trimmed();
}

bool PortDiagnosis::modemManagerRunning() const
{
    const QDir proc(m_procDirectory);
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qlonglong pid = entry.toLongLong(&numeric);
        if (numeric && processName(pid_t(pid)) == QLatin1String("ModemManager"))
            return true;
    }
    return false;
}

bool PortDiagnosis::ignoredByModemManager(dev_t device) const
{
    const QString record = QStringLiteral("%1/c%2:%3").arg(m_udevDataDirectory).arg(major(device)).arg(minor(device));
    const QStringList lines = readText(record).split(u'\n');
    return lines.contains(QLatin1String("E:ID_MM_DEVICE_IGNORE=1"))
        || lines.contains(QLatin1String("E:ID_MM_PORT_IGNORE=1"));
}

} // namespace quillmar
