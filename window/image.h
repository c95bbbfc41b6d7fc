#pragma once

#include <QString>

#include <functional>
#include <memory>

class QIODevice;

namespace quillmar {

class Outputs;

// The firmware image as the update sends it: the first ImageSize bytes of a
// fixed storage, and their CRC as computed when the file was loaded.
struct Image
{
    static constexpr quint32 kCapacity = 2097152;

    // Left uninitialised, as static storage would be: the pages a load never
    // writes never become resident.
    std::unique_ptr<quint8[]> ImageBuffer{new quint8[kCapacity]};
    quint32 ImageSize = 0;
    quint16 ImageCrc = 0;

    const quint8 *data() const { return ImageBuffer.get(); }
};

// Why a load left the image empty. Stopped: the caller called it off.
enum class LoadProblem { None, CannotOpen, ReadFailed, TooLarge, Stopped };

struct LoadResult
{
    LoadProblem problem = LoadProblem::None;
    // Why, for a front end that tells: the system's word for CannotOpen and
    // most of ReadFailed ("No such file or directory", "Is a directory", ...);
    // empty for None only.
    QString reason;
};

// Asked before every read and while a stream keeps silent; true calls the load
// off at once (a stop signal came). An empty one never does.
using LoadStop = std::function<bool()>;

// What reading a file came to: the first count bytes of the storage hold it.
struct SourceRead
{
    LoadResult result;
    qint64 count = 0;
    // The file's length when it is known to be over the limit; 0 for a stream,
    // which is only known to be longer.
    qint64 size = 0;
};

// Reads a whole file into storage (limit bytes) the way every load does: never
// waits for a FIFO's writer, gives up on a stream (a FIFO, a terminal) silent
// for a second, asks stop between reads, and reads at most limit + 1 bytes, so
// that an endless stream ends too (TooLarge). A directory or a block device
// cannot be opened; a regular file whose length or modification time differs
// after reading from before is a read failure, since what was read may be
// half old and half new.
SourceRead ReadSource(const QString &path, char *storage, qint64 limit, const LoadStop &stop = {});

// Takes the CRC of the image as it now stands and logs the two lines every
// load ends with, its count and its CRC.
void SealImage(Image &image, Outputs &out);

// Loads a file byte for byte into the image and logs its count and CRC. The
// image is left empty (count 0, CRC FFFF) for a file that cannot be opened,
// that fails part-way through, or that does not fit the storage. Never waits
// for a FIFO's writer, reads at most kCapacity + 1 bytes of an endless stream,
// and takes a directory or a block device as a file that cannot be opened
// (ReadSource).
LoadResult LoadImage(Image &image, const QString &path, Outputs &out, const LoadStop &stop = {});
// The same from an already opened device (one that is not open loads as empty).
LoadResult LoadImage(Image &image, QIODevice &file, Outputs &out);

} // namespace quillmar
