/*
 * Settles which records a command works on: where they are kept, and which of them an image
 * argument selects. The store's location is decided by another ChooseRecords overload, fed here
 * from the parsed options and the environment. SetImageFilter turns one text into a single filter
 * field, trying a file, then a CRC, then a path, and asks NotRegularFile first so that a load
 * never opens a FIFO or a device. The password helpers stand apart from this and work directly on
 * the process's argument strings.
 */
#include "recordschoice.h"

#include "flashrecord.h"
#include "imagefile.h"
#include "printable.h"
#include "silentoutputs.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <QFile>

#include <algorithm>
#include <cstring>

#include <sys/stat.h>

namespace quillmar {

std::variant<RecordsChoice, QString> ChooseRecords(const FlashOptions &options,
                                                   const std::optional<QString> &environment)
{
    // Not a recursion: the RecordsAsk argument selects the other overload.
    return ChooseRecords(RecordsAsk{.none = options.noRecords,
                                    .named = options.records,
                                    .namedBy = QStringLiteral("--records"),
                                    .relativeTo = {}},
                         environment);
}

namespace {

// The password's bytes in a postgresql:// URI, as ParseRecordsLocation finds
// them: after the first ':' of the user part (up to the authority's last '@')
// and the value of a "password" parameter.
void HideUriPassword(char *uri)
{
    char *rest = nullptr;
    for (const char *scheme : {"postgresql://", "postgres://"}) {
        if (std::strncmp(uri, scheme, std::strlen(scheme)) == 0)
            rest = uri + std::strlen(scheme);
    }
    if (!rest)
        return;
    // Overwrites in place and keeps the length, so the terminating NUL and the text after the
    // password stay where they were.
    const auto blank = [](char *from, char *to) { std::fill(from, to, '*'); };
    char *const authorityEnd = rest + std::strcspn(rest, "/?");
    char *at = nullptr;
    for (char *c = rest; c < authorityEnd; ++c) {
        if (*c == '@')
            at = c;
    }
    if (at) {
        if (auto *colon = static_cast<char *>(std::memchr(rest, ':', size_t(at - rest))))
            blank(colon + 1, at);
    }
    char *const query = std::strchr(rest, '?');
    if (!query)
        return;
    for (char *pair = query + 1; *pair != '\0';) {
        char *const end = pair + std::strcspn(pair, "&");
        auto *const equals = static_cast<char *>(std::memchr(pair, '=', size_t(end - pair)));
        // The key is decoded before it is compared, so a percent-encoded spelling such as
        // "pass%77ord" is found too.
        if (equals && QUrl::fromPercentEncoding(QByteArray(pair, equals - pair)) == u"password")
            blank(equals + 1, end);
        pair = *end != '\0' ? end + 1 : end;
    }
}

} // namespace

void HideRecordsPassword(int argc, char *argv[])
{
    static constexpr char kOption[] = "--records";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            return; // what follows is no option
        // Stepping over the value keeps the loop from reading it as an option, even when it is
        // "--".
        if (std::strcmp(argv[i], kOption) == 0 && i + 1 < argc)
            HideUriPassword(argv[++i]);
        else if (std::strncmp(argv[i], kOption, sizeof kOption - 1) == 0 && argv[i][sizeof kOption - 1] == '=')
            HideUriPassword(argv[i] + sizeof kOption);
    }
}

QString RecordsPasswordWarning()
{
    return QStringLiteral(
        "warning: the records URI carries its password, where other users of this machine may read "
        "it (the command line, the environment, a file); keep it in ~/.pgpass instead");
}

QString RecordedImagePath(const QString &image)
{
    return QFileInfo(image).absoluteFilePath();
}

std::optional<QString> NotRegularFile(const QString &path)
{
    struct stat status = {};
    // stat follows symbolic links, so a link is judged by its target. A path that cannot be
    // examined gives nothing, just as a regular file does.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || S_ISREG(status.st_mode))
        return std::nullopt;
    const QString kind = S_ISDIR(status.st_mode)  ? QStringLiteral("a directory")
                       : S_ISFIFO(status.st_mode) ? QStringLiteral("a FIFO")
                       : S_ISSOCK(status.st_mode) ? QStringLiteral("a socket")
                       : S_ISCHR(status.st_mode)  ? QStringLiteral("a character device")
                       : S_ISBLK(status.st_mode)  ? QStringLiteral("a block device")
                                                  : QStringLiteral("not a file");
    return QStringLiteral("%1, not a regular file").arg(kind);
}

std::optional<QString> SetImageFilter(RecordsFilter &filter, const QString &image, ImageFormat format)
{
    if (const auto kind = NotRegularFile(image))
        return QStringLiteral("--image %1: %2").arg(Printable(image), *kind);
    const QFileInfo file(image);
    // An existing file comes before the CRC reading: a file named "1234" is loaded and hashed, and
    // only without one does "1234" mean CRC 0x1234.
    if (file.isFile()) {
        Image loaded;
        SilentOutputs silent; // the load's log lines are not wanted when an image only names records
        const ImageFileLoad load = LoadImageFile(loaded, image, format, silent);
        if (load.error)
            return load.error->describe(Printable(image));
        if (loaded.ImageSize == 0 && !load.raw.reason.isEmpty())
            return QStringLiteral("cannot load %1: %2").arg(Printable(image), load.raw.reason);
        // The hash is taken over the loaded bytes, not the file's text, so two files in different
        // formats that load to the same bytes select the same records.
        filter.imageSha256 = Sha256Hex(QByteArrayView(loaded.data(), qsizetype(loaded.ImageSize)));
        return std::nullopt;
    }
    static const QRegularExpression crc(QStringLiteral("^(?:0[xX])?([0-9A-Fa-f]{1,4})$"));
    if (const QRegularExpressionMatch m = crc.match(image); m.hasMatch()) {
        // Four hex digits at most always fit 16 bits; "0x1F" captures "1F" and gives 31. Five
        // digits do not match and are taken as a path.
        filter.imageCrc = quint16(m.captured(1).toUInt(nullptr, 16));
        return std::nullopt;
    }
    filter.imagePath = RecordedImagePath(image);
    return std::nullopt;
}

} // namespace quillmar
