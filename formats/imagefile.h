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
    // What the file was read as: Bin, IntelHex, SRecord or Elf (never Auto).
    ImageFormat format = ImageFormat::Bin;
    // The lowest data (load) address of a converted file; none for a raw load.
    std::optional<quint32> address;
    // A raw load of a file that parses completely as a record text, or that
    // begins with the ELF magic: the format it looks like (Auto otherwise),
    // for a warning naming --format.
    ImageFormat lookalike = ImageFormat::Auto;
    // How the file was read when a front end should warn of it (an ELF file
    // without section headers); empty otherwise.
    QString warning;
    // Set when the file was refused; the image is then empty and nothing is logged.
    std::optional<FormatError> error;
    // What reading the file said when it left the image empty (why it could
    // not be read, or that it was called off), for a front end that tells.
    LoadResult raw;
};

// Reads a whole file for conversion as every load reads (ReadSource), refusing
// one larger than kMaxImageText and one that cannot be opened or read.
std::variant<QByteArray, FormatError> ReadImageText(const QString &path, const LoadStop &stop = {});

// Puts a converted image into the image storage and logs its count and CRC
// with the same two lines as a raw load.
void FillImage(Image &image, const ConvertedImage &converted, Outputs &out);

// Loads the file as `format` asks. Bin loads the bytes as they are (LoadImage),
// and notes a record text that would convert or an ELF file; IntelHex, SRecord
// and Elf convert or refuse; Auto reads a file with the ELF magic as ELF,
// converts a record text that parses completely, refuses one that does not,
// and otherwise loads raw.
// stop calls the load off (raw.problem Stopped, the image empty).
ImageFileLoad LoadImageFile(Image &image, const QString &path, ImageFormat format, Outputs &out,
                            const LoadStop &stop = {});

} // namespace quillmar
