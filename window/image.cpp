#include "image.h"

#include "crc16.h"
#include "outputs.h"

#include <QFile>
#include <QIODevice>

namespace quillmar {

namespace {

// Reads the whole file into the storage. Returns the byte count, or -1 after a
// read error; sets tooLarge to the file's length when it does not fit.
qint64 readInto(QIODevice &file, quint8 *storage, qint64 &tooLarge)
{
    if (!file.isSequential() && file.size() > qint64(Image::Capacity)) {
        tooLarge = file.size();
        return 0;
    }
    qint64 total = 0;
    while (total < qint64(Image::Capacity)) {
        const qint64 got = file.read(reinterpret_cast<char *>(storage) + total,
                                     qint64(Image::Capacity) - total);
        if (got < 0)
            return -1;
        if (got == 0)
            return total;
        total += got;
    }
    // Full storage: a file that keeps going (a growing file, a pipe) is too
    // large; count the rest so the message can say by how much.
    char scratch[4096];
    qint64 rest = 0;
    for (qint64 got; (got = file.read(scratch, sizeof scratch)) > 0;)
        rest += got;
    if (rest > 0)
        tooLarge = total + rest;
    return total;
}

} // namespace

void LoadImage(Image &image, const QString &path, Outputs &out)
{
    QFile file(path);
    // A file that does not open loads as an empty image, like one that fails.
    file.open(QIODevice::ReadOnly);
    LoadImage(image, file, out);
}

void LoadImage(Image &image, QIODevice &file, Outputs &out)
{
    image.ImageSize = 0;

    if (file.isOpen()) {
        qint64 tooLarge = 0;
        const qint64 count = readInto(file, image.ImageBuffer.get(), tooLarge);
        if (tooLarge > 0) {
            out.LogLine(QStringLiteral("Файл слишком большой: %1 байт (не более %2)")
                            .arg(tooLarge)
                            .arg(Image::Capacity));
        } else if (count > 0) {
            image.ImageSize = quint32(count);
        }
    }

    image.ImageCrc = Crc16(image.data(), image.ImageSize);
    out.LogLine(QStringLiteral("Кол-во байт = %1").arg(image.ImageSize));
    out.LogLine(QStringLiteral("CRC = 0x")
                + QString::number(image.ImageCrc, 16).rightJustified(4, QLatin1Char('0')).toUpper());
}

} // namespace quillmar
