/*
 * Loads a firmware image either as a file's raw bytes or by converting record text, and leaves the
 * result or an empty image in the caller's storage. LoadImageFile picks the path: an explicit Bin
 * goes straight to LoadImage, while other formats are read whole by ReadImageText, then converted
 * through ParseImage and FillImage or, under Auto, loaded raw if they are no record text. Refusals
 * come back as values in ImageFileLoad. ResolveStartAddress settles a file's address against a
 * given one.
 */
#include "imagefile.h"

#include "crc16.h"

#include <QBuffer>
#include <QFile>

#include <cstring>

namespace quillmar {

namespace {

void emptyImage(Image &image)
{
    // Only the size and CRC are reset; old bytes stay in the buffer, and a size of 0 is what marks
    // the image as empty.
    image.ImageSize = 0;
    image.ImageCrc = Crc16(image.data(), 0);
}

} // namespace

std::variant<QByteArray, FormatError> ReadImageText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return FormatError{0, QStringLiteral("cannot open: %1").arg(file.errorString())};
    const auto tooLarge = [](qint64 size) {
        return FormatError{
            0,
            QStringLiteral("file of %1 bytes is too large for a record text (at most %2)").arg(size).arg(MaxImageText)};
    };
    // A sequential device such as a pipe has no total length to ask for, so its excess shows only
    // in the count after reading.
    if (!file.isSequential() && file.size() > MaxImageText)
        return tooLarge(file.size());
    // Read one byte past the limit, so that a file growing meanwhile or a pipe
    // is still bounded.
    QByteArray text(MaxImageText + 1, Qt::Uninitialized);
    qint64 total = 0;
    // One read may return less than asked, so reading goes on until the end of the file or a full
    // buffer.
    while (total < text.size()) {
        const qint64 got = file.read(text.data() + total, text.size() - total);
        if (got < 0)
            return FormatError{0, QStringLiteral("read error: %1").arg(file.errorString())};
        if (got == 0)
            break;
        total += got;
    }
    if (total > MaxImageText)
        return tooLarge(total);
    // Truncating keeps the limit-sized allocation; squeezing gives it back.
    text.truncate(total);
    text.squeeze();
    return text;
}

void FillImage(Image &image, const ConvertedImage &converted, Outputs &out)
{
    // The converter never yields more than the storage holds.
    Q_ASSERT(converted.bytes.size() <= qsizetype(Image::Capacity));
    image.ImageSize = quint32(converted.bytes.size());
    std::memcpy(image.ImageBuffer.get(), converted.bytes.constData(), image.ImageSize);
    image.ImageCrc = Crc16(image.data(), image.ImageSize);
    out.LogLine(QStringLiteral("Кол-во байт = %1").arg(image.ImageSize));
    // Padding keeps four digits, so 0x1AF is logged as 0x01AF; toUpper covers the digits only, not
    // the prefix.
    out.LogLine(QStringLiteral("CRC = 0x")
                + QString::number(image.ImageCrc, 16).rightJustified(4, QLatin1Char('0')).toUpper());
}

ImageFileLoad LoadImageFile(Image &image, const QString &path, ImageFormat format, Outputs &out)
{
    ImageFileLoad load;
    if (format == ImageFormat::Bin) {
        load.raw = LoadImage(image, path, out);
        load.lookalike = DetectImageFormat(QByteArrayView(image.data(), qsizetype(image.ImageSize)));
        // Auto is this field's value for nothing to warn about, so a Bin verdict is mapped to it.
        if (load.lookalike == ImageFormat::Bin)
            load.lookalike = ImageFormat::Auto;
        return load;
    }

    auto text = ReadImageText(path);
    if (auto *error = std::get_if<FormatError>(&text)) {
        if (format == ImageFormat::Auto) {
            // Too large or unreadable as text: the raw load says what it can.
            load.raw = LoadImage(image, path, out);
            return load;
        }
        emptyImage(image);
        load.error = *error;
        return load;
    }
    QByteArray &content = std::get<QByteArray>(text);

    const ImageFormat as = format == ImageFormat::Auto ? DetectImageFormat(content) : format;
    // Only Auto can arrive here with Bin, since an explicit Bin returned earlier; load.format
    // keeps its default.
    if (as == ImageFormat::Bin) {
        // The bytes already read, so that the file is read once.
        QBuffer buffer(&content);
        buffer.open(QIODevice::ReadOnly);
        load.raw = LoadImage(image, buffer, out);
        return load;
    }
    ConversionResult converted = ParseImage(as, content);
    if (auto *error = std::get_if<FormatError>(&converted)) {
        emptyImage(image);
        load.error = *error;
        return load;
    }
    const ConvertedImage &result = std::get<ConvertedImage>(converted);
    load.format = as;
    load.address = result.address;
    FillImage(image, result, out);
    return load;
}

QString LookalikeWarning(const QString &fileName, ImageFormat lookalike)
{
    return QStringLiteral("%1 is %2 text but is loaded as raw bytes; use --format %3 (or auto) to convert it")
        .arg(fileName, imageFormatName(lookalike), imageFormatWord(lookalike));
}

std::variant<quint32, QString> ResolveStartAddress(std::optional<quint32> fromFile, std::optional<quint32> given,
                                                   quint32 fallback)
{
    if (fromFile && given && *fromFile != *given)
        return QStringLiteral("--address 0x%1 disagrees with the image's own start address 0x%2")
            .arg(QString::number(*given, 16).toUpper(), QString::number(*fromFile, 16).toUpper());
    // Presence decides, not value: a given 0 still beats the fallback. With 0x8000 from the file
    // and none given, the result is 0x8000.
    return given.value_or(fromFile.value_or(fallback));
}

} // namespace quillmar
