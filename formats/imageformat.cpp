#include "imageformat.h"

#include "intelhex.h"
#include "motorolasrecord.h"

#include <algorithm>

namespace quillmar {

std::optional<ImageFormat> ParseImageFormat(QStringView word)
{
    for (ImageFormat f : {ImageFormat::Auto, ImageFormat::Bin, ImageFormat::IntelHex, ImageFormat::SRecord})
        if (word == ImageFormatWord(f))
            return f;
    return std::nullopt;
}

QString ImageFormatWord(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Auto:
        return QStringLiteral("auto");
    case ImageFormat::Bin:
        return QStringLiteral("bin");
    case ImageFormat::IntelHex:
        return QStringLiteral("ihex");
    case ImageFormat::SRecord:
        return QStringLiteral("srec");
    }
    return {};
}

QString ImageFormatName(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Auto:
        return QStringLiteral("any format");
    case ImageFormat::Bin:
        return QStringLiteral("raw binary");
    case ImageFormat::IntelHex:
        return QStringLiteral("Intel HEX");
    case ImageFormat::SRecord:
        return QStringLiteral("S-record");
    }
    return {};
}

QString FormatError::describe(const QString &fileName) const
{
    if (line > 0)
        return QStringLiteral("%1:%2: %3").arg(fileName).arg(line).arg(message);
    return QStringLiteral("%1: %2").arg(fileName, message);
}

ConversionResult ParseImage(ImageFormat format, QByteArrayView text)
{
    switch (format) {
    case ImageFormat::IntelHex:
        return ParseIntelHex(text);
    case ImageFormat::SRecord:
        return ParseSRecord(text);
    case ImageFormat::Auto:
    case ImageFormat::Bin:
        break;
    }
    return FormatError{0, QStringLiteral("%1 is not a record format").arg(ImageFormatName(format))};
}

ImageFormat RecordTextCandidate(QByteArrayView content)
{
    qsizetype i = 0;
    while (i < content.size() && (content.at(i) == '\n' || content.at(i) == '\r'))
        ++i;
    if (i == content.size())
        return ImageFormat::Bin;
    const bool text = std::all_of(content.begin(), content.end(),
                                  [](char c) { return (c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t'; });
    if (!text)
        return ImageFormat::Bin;
    const char first = content.at(i);
    const char second = i + 1 < content.size() ? content.at(i + 1) : '\0';
    if (first == ':')
        return ImageFormat::IntelHex;
    if (first == 'S' && second >= '0' && second <= '9')
        return ImageFormat::SRecord;
    return ImageFormat::Bin;
}

bool HasElfMagic(QByteArrayView content)
{
    return content.startsWith(
        QByteArrayView("\x7f"
                       "ELF",
                       4));
}

ImageFormat DetectImageFormat(QByteArrayView content)
{
    // The first non-blank character decides which parser may accept it, so a
    // binary file costs one look rather than two failed parses.
    qsizetype i = 0;
    while (i < content.size() && (content.at(i) == '\n' || content.at(i) == '\r'))
        ++i;
    if (i == content.size())
        return ImageFormat::Bin;
    const ImageFormat candidate = content.at(i) == ':' ? ImageFormat::IntelHex
                                : content.at(i) == 'S' ? ImageFormat::SRecord
                                                       : ImageFormat::Bin;
    if (candidate == ImageFormat::Bin || !std::holds_alternative<ConvertedImage>(ParseImage(candidate, content)))
        return ImageFormat::Bin;
    return candidate;
}

} // namespace quillmar
