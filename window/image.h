#pragma once

#include <QString>

#include <memory>

class QIODevice;

namespace quillmar {

class Outputs;

// The firmware image as the update sends it: the first ImageSize bytes of a
// fixed storage, and their CRC as computed when the file was loaded.
struct Image
{
    static constexpr quint32 Capacity = 2097152;

    // Left uninitialised, as static storage would be: the pages a load never
    // writes never become resident.
    std::unique_ptr<quint8[]> ImageBuffer{new quint8[Capacity]};
    quint32 ImageSize = 0;
    quint16 ImageCrc = 0;

    const quint8 *data() const { return ImageBuffer.get(); }
};

// Why a load left the image empty.
enum class LoadProblem { None, CannotOpen, ReadFailed, TooLarge };

struct LoadResult
{
    LoadProblem problem = LoadProblem::None;
    // The system's word for CannotOpen and ReadFailed ("No such file or
    // directory", "Is a directory", ...); empty otherwise.
    QString reason;
};

// Loads a file byte for byte into the image and logs its count and CRC. The
// image is left empty (count 0, CRC FFFF) for a file that cannot be opened,
// that fails part-way through, or that does not fit the storage. Never waits
// for a FIFO's writer, reads at most Capacity + 1 bytes of an endless stream,
// and takes a directory or a block device as a file that cannot be opened.
LoadResult LoadImage(Image &image, const QString &path, Outputs &out);
// The same from an already opened device (one that is not open loads as empty).
LoadResult LoadImage(Image &image, QIODevice &file, Outputs &out);

} // namespace quillmar
