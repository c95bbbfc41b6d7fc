#include "imageformat.h"

#include "intelhex.h"
#include "motorolasrecord.h"

#include <QStringList>

#include <algorithm>

namespace quillmar {

std::optional<ImageFormat> ParseImageFormat(QStringView word)
{
    for (ImageFormat f : kImageFormats)
        if (word == ImageFormatWord(f))
            return f;
    return std::nullopt;
}

QString ImageFormatChoices()
{
    QStringList words;
    for (ImageFormat f : kImageFormats)
        words << ImageFormatWord(f);
    const QString last = words.takeLast();
    return words.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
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
    case ImageFormat::Elf:
        return QStringLiteral("elf");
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
    case ImageFormat::Elf:
        return QStringLiteral("ELF");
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
    case ImageFormat::Elf:
        break;
    }
    return FormatError{0, QStringLiteral("%1 is not a record format").arg(ImageFormatName(format))};
}

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The first character that may begin a record names the one reader that may
// accept the text, so a binary file costs one look rather than two parses.
ImageFormat Candidate(QByteArrayView core)
{
    if (core.isEmpty())
        return ImageFormat::Bin;
    if (core.front() == ':')
        return ImageFormat::IntelHex;
    if (core.front() == 'S' && core.size() > 1 && core.at(1) >= '0' && core.at(1) <= '9')
        return ImageFormat::SRecord;
    return ImageFormat::Bin;
}

} // namespace

RecordTextCore RecordTextCoreOf(QByteArrayView content)
{
    RecordTextCore core;
    if (content.startsWith(QByteArrayView("\xEF\xBB\xBF", 3)))
        content = content.sliced(3);
    qsizetype end = content.size();
    while (end > 0 && (IsSpace(content.at(end - 1)) || content.at(end - 1) == '\0' || content.at(end - 1) == '\x1A'))
        --end;
    content.truncate(end);
    // Whole lines of whitespace only; a line that holds anything else starts the core.
    qsizetype start = 0;
    for (qsizetype i = 0; i < content.size() && IsSpace(content.at(i)); ++i) {
        if (content.at(i) == '\n') {
            start = i + 1;
            ++core.linesBefore;
        }
    }
    core.text = content.sliced(start);
    return core;
}

ConversionResult ConvertRecordText(ImageFormat format, QByteArrayView content)
{
    const RecordTextCore core = RecordTextCoreOf(content);
    ConversionResult result = ParseImage(format, core.text);
    if (auto *error = std::get_if<FormatError>(&result); error && error->line > 0)
        error->line += core.linesBefore;
    return result;
}

ImageFormat RecordTextCandidate(QByteArrayView content)
{
    const QByteArrayView core = RecordTextCoreOf(content).text;
    const bool text = std::all_of(core.begin(), core.end(),
                                  [](char c) { return (c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t'; });
    return text ? Candidate(core) : ImageFormat::Bin;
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
    const QByteArrayView core = RecordTextCoreOf(content).text;
    const ImageFormat candidate = Candidate(core);
    if (candidate == ImageFormat::Bin || !std::holds_alternative<ConvertedImage>(ParseImage(candidate, core)))
        return ImageFormat::Bin;
    return candidate;
}

} // namespace quillmar
