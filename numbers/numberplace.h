#pragma once

#include "image.h"
#include "numberformat.h"

#include <QString>

#include <memory>

namespace quillmar {

// Where in the flash a board's number goes, and how.
struct NumberPlace
{
    quint32 at = 0; // flash address
    NumberFormat format;
};

// Why the place cannot hold a number in this image, loaded at `start`; empty
// when it can. It must lie wholly inside the image, so that the number goes
// out with the image and under its CRC, and hold only erased bytes (0xFF) in
// the file: a place the firmware reserved, never code or data a number would
// overwrite.
QString NumberPlaceRefusal(const Image &image, quint32 start, const NumberPlace &place);

// The board's own image: the file's with the number written in at its place,
// and the CRC of that. The place must have passed NumberPlaceRefusal.
std::shared_ptr<const Image> NumberedImage(const Image &image, quint32 start, quint32 at, const QByteArray &number);

} // namespace quillmar
