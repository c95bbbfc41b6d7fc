#include "image.h"

#include "crc16.h"
#include "loglines.h"
#include "outputs.h"

#include <QFile>
#include <QIODevice>
#include <QScopeGuard>

#include <algorithm>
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
// How often a silent stream's wait asks whether the load was called off.
constexpr std::chrono::milliseconds kStopPoll{50};

// Fills storage (capacity bytes) from read (bytes read, 0 at the end, -1 on
// error), then asks for one byte more: a source that still has one does not
// fit. Nothing past the storage is read, so an endless stream ends here too.
template <typename Read>
LoadProblem ReadInto(Read read, char *storage, qint64 capacity, qint64 &count)
{
    count = 0;
    while (count < capacity) {
        const qint64 got = read(storage + count, capacity - count);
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
LoadResult FinishLoad(Image &image, LoadResult result, qint64 count, qint64 size, Outputs &out)
{
    image.ImageSize = result.problem == LoadProblem::None ? quint32(count) : 0;
    if (result.problem == LoadProblem::TooLarge) {
        out.LogLine(ImageTooLargeLine(size, Image::kCapacity));
        result.reason = size > qint64(Image::kCapacity)
                          ? QStringLiteral("%1 bytes is more than the image holds (%2)").arg(size).arg(Image::kCapacity)
                          : QStringLiteral("more bytes than the image holds (%1)").arg(Image::kCapacity);
    }
    SealImage(image, out);
    return result;
}

LoadResult Failure(LoadProblem problem, int error)
{
    if (error == ECANCELED)
        return {LoadProblem::Stopped, QStringLiteral("stopped")};
    return {problem, qt_error_string(error)};
}

// One read(2) that waits for a stream's data no longer than kStreamSilence,
// asking stop meanwhile; ECANCELED when it called the read off.
qint64 ReadFd(int fd, char *data, qint64 max, const LoadStop &stop, int &error)
{
    using SteadyClock = std::chrono::steady_clock;
    if (stop && stop()) {
        error = ECANCELED;
        return -1;
    }
    const SteadyClock::time_point silentUntil = SteadyClock::now() + kStreamSilence;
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
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(silentUntil - SteadyClock::now());
        if (left.count() <= 0) {
            error = ETIMEDOUT;
            return -1;
        }
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, int((stop ? std::min(left, kStopPoll) : left).count()));
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return -1;
        }
        if (stop && stop()) {
            error = ECANCELED;
            return -1;
        }
    }
}

bool SameFile(const struct stat &before, const struct stat &after)
{
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec
        && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

} // namespace

void SealImage(Image &image, Outputs &out)
{
    image.ImageCrc = Crc16(image.data(), image.ImageSize);
    out.LogLine(ImageLoadedLine(image.ImageSize));
    out.LogLine(ImageCrcLine(image.ImageCrc));
}

SourceRead ReadSource(const QString &path, char *storage, qint64 limit, const LoadStop &stop)
{
    SourceRead read;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer to come.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        read.result = Failure(LoadProblem::CannotOpen, errno);
        return read;
    }
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });

    struct stat before
    {
    };
    if (::fstat(fd, &before) != 0) {
        read.result = Failure(LoadProblem::CannotOpen, errno);
        return read;
    }
    if (S_ISDIR(before.st_mode)) {
        read.result = Failure(LoadProblem::CannotOpen, EISDIR);
        return read;
    }
    // A disk or a partition is never a firmware image, and reading one can
    // take long.
    if (S_ISBLK(before.st_mode)) {
        read.result = {LoadProblem::CannotOpen, QStringLiteral("Is a block device")};
        return read;
    }

    const bool regular = S_ISREG(before.st_mode);
    if (regular && before.st_size > limit) {
        read.result = {LoadProblem::TooLarge, {}};
        read.size = before.st_size;
        return read;
    }

    int error = 0;
    const LoadProblem problem = ReadInto([&](char *data, qint64 max) { return ReadFd(fd, data, max, stop, error); },
                                         storage, limit, read.count);
    if (problem == LoadProblem::ReadFailed) {
        read.result = Failure(problem, error);
        return read;
    }
    read.result = {problem, {}};
    struct stat after
    {
    };
    if (!regular || ::fstat(fd, &after) != 0)
        return read;
    // A file that grew while it was read is told by its new length.
    if (problem == LoadProblem::TooLarge)
        read.size = after.st_size;
    else if (!SameFile(before, after))
        read.result = {LoadProblem::ReadFailed, QStringLiteral("the file changed while it was read")};
    return read;
}

LoadResult LoadImage(Image &image, const QString &path, Outputs &out, const LoadStop &stop)
{
    const SourceRead read = ReadSource(path, reinterpret_cast<char *>(image.ImageBuffer.get()), Image::kCapacity, stop);
    return FinishLoad(image, read.result, read.count, read.size, out);
}

LoadResult LoadImage(Image &image, QIODevice &file, Outputs &out)
{
    if (!file.isOpen())
        return FinishLoad(image, {LoadProblem::CannotOpen, file.errorString()}, 0, 0, out);
    if (!file.isSequential() && file.size() > qint64(Image::kCapacity))
        return FinishLoad(image, {LoadProblem::TooLarge, {}}, 0, file.size(), out);

    qint64 count = 0;
    const LoadProblem problem = ReadInto([&](char *data, qint64 max) { return file.read(data, max); },
                                         reinterpret_cast<char *>(image.ImageBuffer.get()), Image::kCapacity, count);
    const QString reason = problem == LoadProblem::ReadFailed ? file.errorString() : QString();
    return FinishLoad(image, {problem, reason}, count, file.isSequential() ? 0 : file.size(), out);
}

} // namespace quillmar
