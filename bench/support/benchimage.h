#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace quillmar {

// A firmware image of random bytes (the same bytes for the same size) in a
// directory of its own, which also takes the simulator's flash dumps.
class BenchImage
{
public:
    explicit BenchImage(quint32 size);

    bool isValid() const { return m_valid; }
    QString path() const { return m_path; }
    const QByteArray &bytes() const { return m_bytes; }
    // A fresh path in the image's directory, for a flash dump.
    QString scratchPath(const QString &name) const { return m_dir.filePath(name); }
    // The file holds exactly the image's bytes.
    bool matches(const QString &dumpPath) const;

private:
    QTemporaryDir m_dir;
    QByteArray m_bytes;
    QString m_path;
    bool m_valid = false;
};

} // namespace quillmar
