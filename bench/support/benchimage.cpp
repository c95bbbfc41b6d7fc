/*
 * Makes an image from a fixed-seed generator, writes it to a temporary file and compares dumps
 * with the bytes kept in memory.
 */
#include "benchimage.h"

#include <QFile>
#include <QRandomGenerator>

namespace quillmar {

BenchImage::BenchImage(quint32 size) : m_bytes(qsizetype(size), Qt::Uninitialized)
{
    QRandomGenerator rng(1);
    for (char &b : m_bytes)
        b = char(rng.bounded(256));
    m_path = m_dir.filePath(QStringLiteral("image.bin"));
    QFile file(m_path);
    // A short write also leaves the image invalid.
    m_valid = m_dir.isValid() && file.open(QIODevice::WriteOnly) && file.write(m_bytes) == m_bytes.size();
}

bool BenchImage::matches(const QString &dumpPath) const
{
    QFile file(dumpPath);
    return file.open(QIODevice::ReadOnly) && file.readAll() == m_bytes;
}

} // namespace quillmar
