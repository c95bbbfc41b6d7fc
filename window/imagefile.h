#pragma once

#include "image.h"
#include "imageformat.h"
#include "outputs.h"

#include <QString>

#include <optional>
#include <variant>

namespace quillmar {

// The outcome of loading an image file in a chosen format.
struct ImageFileLoad
{
    // What the file was read as: Bin, IntelHex or SRecord (never Auto).
    ImageFormat format = ImageFormat::Bin;
    // The lowest data address of a converted file; none for a raw load.
    std::optional<quint32> address;
    // A raw load of a file that parses completely as a record text: the
    // format it looks like (Auto otherwise), for a warning naming --format.
    ImageFormat lookalike = ImageFormat::Auto;
    // Set when the file was refused; the image is then empty and nothing is logged.
    std::optional<FormatError> error;
};

// Reads a whole file for conversion, refusing one larger than MaxImageText
// and one that cannot be opened or read.
std::variant<QByteArray, FormatError> ReadImageText(const QString &path);

// Puts a converted image into the image storage and logs its count and CRC
// with the same two lines as a raw load.
void FillImage(Image &image, const ConvertedImage &converted, Outputs &out);

// Loads the file as `format` asks. Bin loads the bytes as they are (LoadImage),
// and notes a record text that would convert; IntelHex and SRecord convert or
// refuse; Auto converts only a file that parses completely, otherwise loads raw.
ImageFileLoad LoadImageFile(Image &image, const QString &path, ImageFormat format, Outputs &out);

// The warning for a raw load of a record text, naming the option that converts it.
QString LookalikeWarning(const QString &fileName, ImageFormat lookalike);

// The flash address for a load: the file's own unless one was given; when both
// are there they must be equal, otherwise the message says why not.
std::variant<quint32, QString> ResolveStartAddress(std::optional<quint32> fromFile, std::optional<quint32> given,
                                                   quint32 fallback);

} // namespace quillmar
