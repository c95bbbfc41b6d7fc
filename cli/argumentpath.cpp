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
    if (m_fd >= 0)
        m_path = QStringLiteral("/proc/self/fd/%1").arg(m_fd);
}

ArgumentPath::~ArgumentPath()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace quillmar
