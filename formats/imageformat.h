#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>
#include <variant>

namespace quillmar {

// How an image file is read: its bytes as they are, converted from a record
// text, or laid out from a linked ELF file. Auto takes a record text only when
// it parses completely, and a file with the ELF magic as ELF.
enum class ImageFormat { Auto, Bin, IntelHex, SRecord, Elf };

// Every format, in the order their words are offered.
inline constexpr std::array kImageFormats{ImageFormat::Auto, ImageFormat::Bin, ImageFormat::IntelHex,
                                          ImageFormat::SRecord, ImageFormat::Elf};

// The command line's and the profile's words for the formats: "auto", "bin", "ihex", "srec", "elf".
std::optional<ImageFormat> ParseImageFormat(QStringView word);
QString ImageFormatWord(ImageFormat format);
// For refusals: "auto, bin, ihex, srec or elf".
QString ImageFormatChoices();
// For messages: "Intel HEX", "S-record", "ELF", "raw binary".
QString ImageFormatName(ImageFormat format);

// A record text or an ELF file laid out as one contiguous image: bytes from
// the lowest data address to the highest, gaps filled with 0xFF.
struct ConvertedImage
{
    quint32 address = 0;
    QByteArray bytes;
};

// Why a record text was refused; line is 1-based, 0 when no one line is at fault.
struct FormatError
{
    qsizetype line = 0;
    QString message;

    // "<file>:<line>: <message>", or "<file>: <message>" without a line.
    QString describe(const QString &fileName) const;
};

using ConversionResult = std::variant<ConvertedImage, FormatError>;

// Record texts beyond this are refused unread: a full 2 MiB image written as
// 16-byte S3 records with CRLF takes about 6.3 MiB.
inline constexpr qsizetype kMaxImageText = qsizetype{16} * 1024 * 1024;

// Gap filler: erased flash reads as 0xFF, so filled gaps program nothing new.
inline constexpr char kGapFill = char(0xFF);

// Converts a record text in the given format (IntelHex or SRecord; any other
// format is refused with line 0).
ConversionResult ParseImage(ImageFormat format, QByteArrayView text);

// The part of a file's content a record text is judged on: without a leading
// UTF-8 byte-order mark, leading blank or whitespace-only lines, and trailing
// 0x1A, NUL and whitespace bytes, which editors, terminals and old transfer
// tools leave around a record text. linesBefore counts the lines cut off at
// its start, so that a fault is named by its line in the file.
struct RecordTextCore
{
    QByteArrayView text;
    qsizetype linesBefore = 0;
};
RecordTextCore RecordTextCoreOf(QByteArrayView content);

// ParseImage of a file's content judged on its core (RecordTextCoreOf); a
// refusal names the line in the file.
ConversionResult ConvertRecordText(ImageFormat format, QByteArrayView content);

// What a file's content is: IntelHex or SRecord only when its core parses as
// that completely, checksums and all; anything else is Bin.
ImageFormat DetectImageFormat(QByteArrayView content);

// What a content whose core is text through and through (printable ASCII,
// tabs and line breaks) and begins as a record does would be if it parsed:
// IntelHex or SRecord; Bin for anything else. A file it names that does not
// parse is a damaged record text, not a binary image.
ImageFormat RecordTextCandidate(QByteArrayView content);

// Whether a content begins with the ELF magic, 7F 'E' 'L' 'F': what every
// embedded build links, and never an image to be flashed as its bytes.
bool HasElfMagic(QByteArrayView content);

} // namespace quillmar
