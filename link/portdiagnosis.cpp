#include "portdiagnosis.h"

#include "devicelookup.h"
#include "portpath.h"
#include "procfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quillmar {

namespace {

// Qt names a port's lock file after the path it was opened by, less /dev/,
// with '/' as '_'.
QString LockFileName(const QString &path)
{
    QString name = path.startsWith(QLatin1String("/dev/")) ? path.mid(5) : path;
    name.replace(u'/', u'_');
    return QStringLiteral("LCK..") + name;
}

PortProblem ProblemOf(PortProblem::Kind kind, const QString &port, const QString &device, int error = 0)
{
    PortProblem problem;
    problem.kind = kind;
    problem.port = port;
    problem.device = device == port ? QString() : device;
    problem.error = error;
    return problem;
}

} // namespace

std::optional<PortProblem> PortDiagnosis::diagnose(const QString &nameOrPath) const
{
    const DeviceLookup lookup;
    using Kind = PortProblem::Kind;
    if (nameOrPath.isEmpty())
        return std::nullopt;
    const QString given = PortPath(nameOrPath);
    const FollowedPath followed = FollowLinks(nameOrPath);
    if (followed.end == FollowedPath::End::Loop)
        return ProblemOf(Kind::LinkLoop, given, QString());
    if (followed.end == FollowedPath::End::Missing)
        return ProblemOf(Kind::Missing, given, QFileInfo(given).isSymLink() ? followed.path : QString());
    const QString &device = followed.path;
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(device).constData(), &st) != 0)
        return ProblemOf(Kind::SystemError, given, device, errno);
    if (!S_ISCHR(st.st_mode))
        return ProblemOf(Kind::NotSerialDevice, given, device);
    const PortProblem inUse = ProblemOf(Kind::InUse, given, device);
    if (const auto holder = lockFileHolder(given, device))
        return busy(inUse, holder);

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
            return ProblemOf(Kind::NoPermission, given, device);
        case EBUSY: // another opener set TIOCEXCL
            return busy(inUse, holderOf(device, st));
        case ENOENT:
        case ENODEV:
        case ENXIO: // the node is there, the adapter behind it is gone
            return ProblemOf(Kind::Detached, given, device);
        default:
            return ProblemOf(Kind::SystemError, given, device, error);
        }
    }
    // Opened only to try the lock, which goes again with the descriptor; the
    // holder keeps the line as it set it.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // A character device that is no terminal (/dev/null, /dev/zero) opens
    // fine and then refuses every line setting.
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    if (locked)
        return busy(inUse, holderOf(device, st));
    if (!terminal)
        return ProblemOf(Kind::NotSerialDevice, given, device);
    return std::nullopt;
}

std::optional<pid_t> PortDiagnosis::lockFileHolder(const QString &givenPath, const QString &devicePath) const
{
    // Another program may have opened the port by another of its names.
    const QStringList names = givenPath == devicePath ? QStringList{LockFileName(devicePath)}
                                                      : QStringList{LockFileName(devicePath), LockFileName(givenPath)};
    for (const QString &directory : m_lockDirectories) {
        for (const QString &name : names) {
            const QString text = ReadText(QDir(directory).filePath(name));
            bool ok = false;
            const qlonglong pid = text.section(u'\n', 0, 0).trimmed().toLongLong(&ok);
            // A lock left by a process that is gone binds no one.
            if (ok && pid > 0 && ProcessAlive(m_procDirectory, pid_t(pid)))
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
    const QStringList lines = ReadText(m_procDirectory + QStringLiteral("/locks")).split(u'\n');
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
            // A descriptor's entry names the file as it was opened.
            if (ReadLink(fds.filePath(fd)) == devicePath)
                return pid_t(pid);
        }
    }
    return std::nullopt;
}

PortProblem PortDiagnosis::busy(PortProblem problem, std::optional<pid_t> holder) const
{
    problem.pid = holder;
    if (holder) {
        problem.heldHere = *holder == ::getpid();
        if (!problem.heldHere)
            problem.process = ProcessName(m_procDirectory, *holder);
    }
    return problem;
}

std::optional<PortProblem> DiagnosePort(const QString &nameOrPath)
{
    return PortDiagnosis().diagnose(nameOrPath);
}

std::optional<pid_t> PortLockHolder(const QString &nameOrPath)
{
    const QString path = PortPath(nameOrPath);
    return PortDiagnosis().lockFileHolder(path, path);
}

} // namespace quillmar
