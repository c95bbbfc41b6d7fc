#pragma once

#include <QByteArrayList>
#include <QString>

namespace quillmar {

// A file named on the command line, reached by the bytes given. Qt decodes
// the arguments as UTF-8, and a name that is not UTF-8 comes out with U+FFFD
// in it, naming no file; such a name is held (O_PATH: neither read nor waited
// on, a FIFO included) and opened through /proc/self/fd, or, when it is a link
// to a file whose name is UTF-8, by that name.
class ArgumentPath
{
public:
    // decoded: the name as the arguments were read; raw: the arguments' bytes.
    ArgumentPath(const QString &decoded, const QByteArrayList &raw);
    ~ArgumentPath();
    ArgumentPath(const ArgumentPath &) = delete;
    ArgumentPath &operator=(const ArgumentPath &) = delete;

    // What to open: the decoded name, the held file's /proc path, or the
    // plain name it leads to.
    QString path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};

} // namespace quillmar
