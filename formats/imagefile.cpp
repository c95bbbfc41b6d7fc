#include "imagefile.h"

#include "crc16.h"
#include "elfimage.h"

#include <QBuffer>
#include <QFile>

#include <cstring>

namespace quillmar {

namespace {

void EmptyImage(Image &image)
{
    image.ImageSize = 0;
    image.ImageCrc = Crc16(image.data(), 0);
}

// The content of a file (at most limit bytes), or what reading it said.
LoadResult ReadText(const QString &path, const LoadStop &stop, QByteArray &text, qint64 &size,
                    qsizetype limit = kMaxImageText)
{
    text = QByteArray(limit, Qt::Uninitialized);
    const SourceRead read = ReadSource(path, text.data(), limit, stop);
    size = read.size;
    text.truncate(read.result.problem == LoadProblem::None ? read.count : 0);
    text.squeeze();
    return read.result;
}

FormatError TextError(const LoadResult &read, qint64 size, ImageFormat format = ImageFormat::IntelHex)
{
    const bool elf = format == ImageFormat::Elf;
    const QString what = elf ? QStringLiteral("an ELF file") : QStringLiteral("a record text");
    const qsizetype limit = elf ? kMaxElfFile : kMaxImageText;
    switch (read.problem) {
    case LoadProblem::CannotOpen:
        return FormatError{0, QStringLiteral("cannot open: %1").arg(read.reason)};
    case LoadProblem::TooLarge:
        if (size > 0)
            return FormatError{
                0, QStringLiteral("file of %1 bytes is too large for %2 (at most %3)").arg(size).arg(what).arg(limit)};
        return FormatError{0, QStringLiteral("more than %1 bytes is too large for %2").arg(limit).arg(what)};
    case LoadProblem::None:
    case LoadProblem::ReadFailed:
    case LoadProblem::Stopped:
        break;
    }
    return FormatError{0, QStringLiteral("read error: %1").arg(read.reason)};
}

// Whether a regular file too large for a record text begins as an ELF file
// does: the debug information an ELF carries makes it large.
bool LargeFileIsElf(const QString &path, qint64 size)
{
    if (size <= 0)
        return false; // a stream, known only to be long
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && HasElfMagic(file.read(4));
}

} // namespace

std::variant<QByteArray, FormatError> ReadImageText(const QString &path, const LoadStop &stop)
{
    QByteArray text;
    qint64 size = 0;
    const LoadResult read = ReadText(path, stop, text, size);
    if (read.problem != LoadProblem::None)
        return TextError(read, size);
    return text;
}

void FillImage(Image &image, const ConvertedImage &converted, Outputs &out)
{
    // The converter never yields more than the storage holds.
    Q_ASSERT(converted.bytes.size() <= qsizetype(Image::kCapacity));
    image.ImageSize = quint32(converted.bytes.size());
    std::memcpy(image.ImageBuffer.get(), converted.bytes.constData(), image.ImageSize);
    SealImage(image, out);
}

ImageFileLoad LoadImageFile(Image &image, const QString &path, ImageFormat format, Outputs &out, const LoadStop &stop)
{
    ImageFileLoad load;
    if (format == ImageFormat::Bin) {
        load.raw = LoadImage(image, path, out, stop);
        const QByteArrayView content(image.data(), qsizetype(image.ImageSize));
        load.lookalike = HasElfMagic(content) ? ImageFormat::Elf : DetectImageFormat(content);
        if (load.lookalike == ImageFormat::Bin)
            load.lookalike = ImageFormat::Auto;
        return load;
    }

    QByteArray content;
    qint64 size = 0;
    LoadResult read = ReadText(path, stop, content, size, format == ImageFormat::Elf ? kMaxElfFile : kMaxImageText);
    if (format == ImageFormat::Auto && read.problem == LoadProblem::TooLarge && LargeFileIsElf(path, size)) {
        format = ImageFormat::Elf;
        read = ReadText(path, stop, content, size, kMaxElfFile);
    }
    if (read.problem == LoadProblem::Stopped) {
        EmptyImage(image);
        load.raw = read;
        return load;
    }
    if (read.problem != LoadProblem::None) {
        if (format == ImageFormat::Auto) {
            // Too large as text: the raw load refuses it in the log's words.
            if (read.problem == LoadProblem::TooLarge) {
                load.raw = LoadImage(image, path, out, stop);
                return load;
            }
            // Unreadable: the raw load would say the same, after reading again.
            image.ImageSize = 0;
            SealImage(image, out);
            load.raw = read;
            return load;
        }
        EmptyImage(image);
        load.error = TextError(read, size, format);
        return load;
    }

    // A linked ELF file flashed as its bytes, headers and all, would be
    // confirmed by the device all the same: auto reads it as ELF.
    if (format == ImageFormat::Elf || (format == ImageFormat::Auto && HasElfMagic(content))) {
        ElfReading elf = ReadElfImage(std::move(content));
        if (auto *error = std::get_if<FormatError>(&elf)) {
            EmptyImage(image);
            load.error = *error;
            return load;
        }
        const ElfImage &laid = std::get<ElfImage>(elf);
        load.format = ImageFormat::Elf;
        load.address = laid.image.address;
        load.warning = laid.warning;
        FillImage(image, laid.image, out);
        return load;
    }
    // Whatever parses is text through and through, so the candidate is all
    // auto needs: a record text that does not parse (a damaged line,
    // S-records without their closing record) would otherwise be flashed as
    // its own characters and confirmed by the device, and is refused with the
    // parser's reason.
    const ImageFormat as = format == ImageFormat::Auto ? RecordTextCandidate(content) : format;
    if (as == ImageFormat::Bin) {
        // The bytes already read, so that the file is read once.
        QBuffer buffer(&content);
        buffer.open(QIODevice::ReadOnly);
        load.raw = LoadImage(image, buffer, out);
        return load;
    }
    ConversionResult converted = ConvertRecordText(as, content);
    if (auto *error = std::get_if<FormatError>(&converted)) {
        EmptyImage(image);
        if (format == ImageFormat::Auto)
            error->message +=
                QStringLiteral(" (read as %1 text; --format bin flashes the file's characters as they are)")
                    .arg(ImageFormatName(as));
        load.error = *error;
        return load;
    }
    const ConvertedImage &result = std::get<ConvertedImage>(converted);
    load.format = as;
    load.address = result.address;
    FillImage(image, result, out);
    return load;
}

} // namespace quillmar
