#include "argumentpath.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace quillmar {

namespace {

// The bytes of the argument (or of the value in --option=VALUE) that decodes
// to `decoded` without coming back to the same bytes; empty when there is none.
QByteArray LossyArgument(const QString &decoded, const QByteArrayList &raw)
{
    for (const QByteArray &argument : raw) {
        QByteArray bytes = argument;
        if (argument.startsWith("--") && argument.contains('='))
            bytes = argument.mid(argument.indexOf('=') + 1);
        if (QFile::decodeName(bytes) == decoded && QFile::encodeName(decoded) != bytes)
            return bytes;
    }
    return {};
}

} // namespace

ArgumentPath::ArgumentPath(const QString &decoded, const QByteArrayList &raw) : m_path(decoded)
{
    const QByteArray bytes = LossyArgument(decoded, raw);
    if (bytes.isEmpty())
        return;
    m_fd = ::open(bytes.constData(), O_PATH | O_CLOEXEC);
    if (m_fd < 0)
        return; // opening the decoded name fails in its own words
    m_path = QStringLiteral("/proc/self/fd/%1").arg(m_fd);
    // A link with such a name to a file with a plain one (a port's link to
    // /dev/ttyACM0): the plain name, as logs and port locks know it.
    char target[4096];
    const ssize_t n = ::readlink(QFile::encodeName(m_path).constData(), target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target)
        return;
    const QByteArray targetBytes(target, n);
    const QString plain = QFile::decodeName(targetBytes);
    if (plain.startsWith(u'/') && QFile::encodeName(plain) == targetBytes) {
        m_path = plain;
        ::close(m_fd);
        m_fd = -1;
    }
}

ArgumentPath::~ArgumentPath()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace quillmar
