#include "ttyclaim.h"

#include "options.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillmar {

namespace {

// Where the serial port may have put its lock file: the first of these it
// could write to, which is not known here, so each is looked at.
const char *const kPortLockDirectories[] = {"/var/lock", "/run/lock", "/tmp", "/var/tmp"};

// The process holding the serial port's lock on `tty`, 0 when none lives.
qint64 PortLockHolder(const QString &tty)
{
    for (const char *directory : kPortLockDirectories) {
        QFile lock(QStringLiteral("%1/LCK..%2").arg(QLatin1String(directory), tty));
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        const qint64 pid = lock.readLine(32).trimmed().toLongLong(&ok);
        if (ok && pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM))
            return pid;
    }
    return 0;
}

// The simulators' own claims, beside the port locks where that can be
// written, else in the temporary folder.
QString ClaimPath(const QString &tty)
{
    const QString directory = ::access("/run/lock", W_OK) == 0 ? QStringLiteral("/run/lock") : QDir::tempPath();
    return QStringLiteral("%1/quillmar-sim..%2").arg(directory, tty);
}

} // namespace

TtyClaim::TtyClaim(const QString &first, int count, bool mayMove)
{
    const QStringList asked = AdapterTtyNames(first, count);
    QString taken;
    if (claimAll(asked, taken) || !mayMove) {
        m_names = asked;
        return;
    }
    // On from the next number; the name's stem stays.
    qsizetype digits = first.size();
    while (digits > 0 && first[digits - 1].isDigit())
        --digits;
    const int base = digits < first.size() ? first.mid(digits).toInt() : 0;
    for (int next = base + 1; next + count - 1 <= 255; ++next) {
        const QStringList names = AdapterTtyNames(first.left(digits) + QString::number(next), count);
        QString passedOver;
        if (!names.isEmpty() && claimAll(names, passedOver)) {
            m_names = names;
            m_moved = taken;
            return;
        }
    }
    m_names = asked; // nothing free: as asked, and the tool will say what holds it
}

TtyClaim::~TtyClaim()
{
    releaseAll();
}

bool TtyClaim::claimAll(const QStringList &names, QString &taken)
{
    releaseAll();
    for (const QString &tty : names) {
        if (const qint64 pid = PortLockHolder(tty)) {
            taken = QStringLiteral("%1 is in use by process %2").arg(tty).arg(pid);
            releaseAll();
            return false;
        }
        const int fd = ::open(QFile::encodeName(ClaimPath(tty)).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue; // nowhere to claim it: the port lock alone decides
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            taken = QStringLiteral("%1 is in use by another quillmar-sim").arg(tty);
            releaseAll();
            return false;
        }
        m_fds.push_back(fd);
    }
    return true;
}

void TtyClaim::releaseAll()
{
    for (const int fd : m_fds)
        ::close(fd);
    m_fds.clear();
}

} // namespace quillmar
