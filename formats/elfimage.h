#pragma once

#include "imageformat.h"

#include <QByteArray>
#include <QString>

#include <variant>

namespace quillmar {

// A linked ELF file laid out as `objcopy -O binary --gap-fill 0xff` lays it
// out: the allocated sections that hold bytes, each at its load address (its
// segment's physical address plus its offset in the segment), from the lowest
// to the highest, gaps filled. Bytes of a segment that belong to no such
// section (the headers a linker puts in the first segment, padding) are left
// out: they would be written below the image's start.
struct ElfImage
{
    ConvertedImage image;
    // Read from the PT_LOAD segments' file bytes, the file having no section
    // headers; what a front end says when it warns.
    QString warning;
};

using ElfReading = std::variant<ElfImage, FormatError>;

// ELF files beyond this are refused unread. A firmware's ELF carries its debug
// information beside the few MiB that are flashed.
inline constexpr qsizetype kMaxElfFile = qsizetype{64} * 1024 * 1024;

// Reads an ELF file's content (ELF32 or ELF64, either byte order) with libelf.
// Refused, naming the section or segment at fault: a relocatable object or a
// core file, a section or segment past the file's end, overlapping sections,
// data past 2^32 or spanning more than the image storage, nothing to flash.
// Time and memory stay bounded on any content: at most 65279 section headers
// (no extended numbering) and 64 KiB of program headers are taken. libelf
// works on the content in place, so it is taken as a copy of its own (moved
// in, it is not copied).
ElfReading ReadElfImage(QByteArray content);

} // namespace quillmar
