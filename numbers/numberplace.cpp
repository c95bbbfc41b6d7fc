/*
 * Checks that a number's place lies in the image and is still erased, then builds a copy of the
 * image with the number in it. The check has to pass first, since the copying step does no bounds
 * checks of its own.
 */
#include "numberplace.h"

#include "crc16.h"

#include <cstring>

namespace quillmar {

namespace {

QString Hex(quint64 value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper();
}

} // namespace

QString NumberPlaceRefusal(const Image &image, quint32 start, const NumberPlace &place)
{
    const auto width = quint64(place.format.width());
    // Summed in 64 bits, so an image reaching the top of the 32-bit address range does not wrap.
    const quint64 end = quint64(start) + image.ImageSize; // one past the image
    const QString what =
        QStringLiteral("--number-at %1 (%2, %3 bytes)").arg(Hex(place.at), NumberFormatWord(place.format)).arg(width);
    // With an image from 0x8000 to 0x80FF, four bytes fit at 0x80FC but not at 0x80FD.
    if (place.at < start || quint64(place.at) + width > end) {
        if (image.ImageSize == 0)
            return QStringLiteral("%1 is outside the image: it is empty").arg(what);
        return QStringLiteral("%1 is outside the image, which spans %2 to %3").arg(what, Hex(start), Hex(end - 1));
    }
    const quint8 *bytes = image.data() + (place.at - start);
    for (quint64 i = 0; i < width; ++i) {
        if (bytes[i] != 0xFF) {
            const QByteArray held(reinterpret_cast<const char *>(bytes), qsizetype(width));
            return QStringLiteral("%1 holds %2 in the image, not erased bytes (FF) kept for the number")
                .arg(what, QString::fromLatin1(held.toHex(' ').toUpper()));
        }
    }
    return QString();
}

std::shared_ptr<const Image> NumberedImage(const Image &image, quint32 start, quint32 at, const QByteArray &number)
{
    auto numbered = std::make_shared<Image>();
    numbered->ImageSize = image.ImageSize;
    std::memcpy(numbered->ImageBuffer.get(), image.data(), image.ImageSize);
    std::memcpy(numbered->ImageBuffer.get() + (at - start), number.constData(), size_t(number.size()));
    // Taken after the number is written, so that the CRC covers it.
    numbered->ImageCrc = Crc16(numbered->data(), numbered->ImageSize);
    return numbered;
}

} // namespace quillmar
