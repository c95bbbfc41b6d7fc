#include "ttyclaim.h"

#include "options.h"
#include "portdiagnosis.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillmar {

namespace {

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
    // On from the next number; the name's stem stays. Past 255 there are no names.
    for (int shift = 1;; ++shift) {
        const QStringList names = AdapterTtyNames(first, shift + count).mid(shift);
        if (names.size() != count)
            break;
        QString passedOver;
        if (claimAll(names, passedOver)) {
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
        if (const auto pid = PortLockHolder(tty)) {
            taken = QStringLiteral("%1 is in use by process %2").arg(tty).arg(*pid);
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
