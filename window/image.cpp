#include "image.h"

#include "crc16.h"
#include "outputs.h"

#include <QFile>
#include <QIODevice>
#include <QScopeGuard>

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmar {

namespace {

// How long a stream (a FIFO whose writer holds back, a terminal) may stay
// silent before its load is given up: the window waits for it meanwhile.
constexpr std::chrono::milliseconds kStreamSilence{1000};

// Fills the storage from read (bytes read, 0 at the end, -1 on error), then
// asks for one byte more: a source that still has one does not fit. Nothing
// past the storage is read, so an endless stream ends here too.
template <typename Read>
LoadProblem readInto(Read read, quint8 *storage, qint64 &count)
{
    constexpr qint64 capacity = Image::Capacity;
    count = 0;
    while (count < capacity) {
        const qint64 got = read(reinterpret_cast<char *>(storage) + count, capacity - count);
        if (got < 0)
            return LoadProblem::ReadFailed;
        if (got == 0)
            return LoadProblem::None;
        count += got;
    }
    char beyond;
    const qint64 got = read(&beyond, 1);
    if (got < 0)
        return LoadProblem::ReadFailed;
    return got > 0 ? LoadProblem::TooLarge : LoadProblem::None;
}

// Logs the outcome and sets the image from it. size is the source's length
// when known (0 for a stream, which is only known to be larger).
LoadResult finishLoad(Image &image, const LoadResult &result, qint64 count, qint64 size, Outputs &out)
{
    image.ImageSize = result.problem == LoadProblem::None ? quint32(count) : 0;
    if (result.problem == LoadProblem::TooLarge) {
        const QString length =
            size > qint64(Image::Capacity) ? QString::number(size) : QStringLiteral("более %1").arg(Image::Capacity);
        out.LogLine(QStringLiteral("Файл слишком большой: %1 байт (не более %2)").arg(length).arg(Image::Capacity));
    }
    image.ImageCrc = Crc16(image.data(), image.ImageSize);
    out.LogLine(QStringLiteral("Кол-во байт = %1").arg(image.ImageSize));
    out.LogLine(QStringLiteral("CRC = 0x")
                + QString::number(image.ImageCrc, 16).rightJustified(4, QLatin1Char('0')).toUpper());
    return result;
}

LoadResult failure(LoadProblem problem, int error)
{
    return {problem, qt_error_string(error)};
}

// One read(2) that waits for a stream's data no longer than kStreamSilence.
qint64 readFd(int fd, char *data, qint64 max, int &error)
{
    for (;;) {
        const ssize_t got = ::read(fd, data, size_t(max));
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return -1;
        }
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, int(kStreamSilence.count()));
        if (ready == 0) {
            error = ETIMEDOUT;
            return -1;
        }
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return -1;
        }
    }
}

} // namespace

LoadResult LoadImage(Image &image, const QString &path, Outputs &out)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer to come.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return finishLoad(image, failure(LoadProblem::CannotOpen, errno), 0, 0, out);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });

    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
        return finishLoad(image, failure(LoadProblem::CannotOpen, errno), 0, 0, out);
    if (S_ISDIR(info.st_mode))
        return finishLoad(image, failure(LoadProblem::CannotOpen, EISDIR), 0, 0, out);
    // A disk or a partition is never a firmware image, and reading one can
    // take long.
    if (S_ISBLK(info.st_mode))
        return finishLoad(image, {LoadProblem::CannotOpen, QStringLiteral("Is a block device")}, 0, 0, out);

    const bool regular = S_ISREG(info.st_mode);
    if (regular && info.st_size > qint64(Image::Capacity))
        return finishLoad(image, {LoadProblem::TooLarge, {}}, 0, info.st_size, out);

    int error = 0;
    qint64 count = 0;
    const LoadProblem problem =
        readInto([&](char *data, qint64 max) { return readFd(fd, data, max, error); }, image.ImageBuffer.get(), count);
    if (problem == LoadProblem::ReadFailed)
        return finishLoad(image, failure(problem, error), count, 0, out);
    // A file that grew while it was read is told by its new length.
    qint64 size = 0;
    if (problem == LoadProblem::TooLarge && regular && ::fstat(fd, &info) == 0)
        size = info.st_size;
    return finishLoad(image, {problem, {}}, count, size, out);
}

LoadResult LoadImage(Image &image, QIODevice &file, Outputs &out)
{
    if (!file.isOpen())
        return finishLoad(image, {LoadProblem::CannotOpen, file.errorString()}, 0, 0, out);
    if (!file.isSequential() && file.size() > qint64(Image::Capacity))
        return finishLoad(image, {LoadProblem::TooLarge, {}}, 0, file.size(), out);

    qint64 count = 0;
    const LoadProblem problem =
        readInto([&](char *data, qint64 max) { return file.read(data, max); }, image.ImageBuffer.get(), count);
    const QString reason = problem == LoadProblem::ReadFailed ? file.errorString() : QString();
    return finishLoad(image, {problem, reason}, count, file.isSequential() ? 0 : file.size(), out);
}

} // namespace quillmar
