/*
 * Walks a port name or path one component at a time to the real device behind it, and searches a
 * directory for a link that leads to a given device. FollowLinks does the walking, and
 * ResolvePortPath keeps its answer only when the path exists. FindLinkTo compares resolved paths
 * as text, so the device path handed to it must already be resolved.
 */
#include "portpath.h"

#include "devicelookup.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace quillmar {

namespace {
constexpr QLatin1String kDeviceDirectory("/dev/");
// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;
} // namespace

QString PortPath(const QString &nameOrPath)
{
    return nameOrPath.contains(u'/') ? nameOrPath : QString(kDeviceDirectory + nameOrPath);
}

QString ReadLink(const QString &path)
{
    const DeviceLookup lookup;
    QByteArray target(4096, '\0');
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
    // readlink cuts a long target without an error, so a completely filled buffer counts as
    // unreadable rather than as a shortened path.
    return n > 0 && n < target.size() ? QFile::decodeName(target.left(n)) : QString();
}

FollowedPath FollowLinks(const QString &nameOrPath)
{
    const DeviceLookup lookup;
    // Component by component with lstat and readlink rather than realpath():
    // umockdev's test beds, where the adapter is simulated, answer lstat and
    // readlink for their device nodes but crash in realpath.
    if (nameOrPath.isEmpty())
        return {};
    const QString path = PortPath(nameOrPath);
    // ".." is taken after the links before it are followed, as the kernel does.
    QStringList pending =
        (path.startsWith(u'/') ? path : QDir::currentPath() + u'/' + path).split(u'/', Qt::SkipEmptyParts);
    // Holds the part already followed: free of links, without a trailing slash, and empty for the
    // root.
    QString reached;
    int hops = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // At the root lastIndexOf gives -1, and the 0 keeps ".." there.
            reached.truncate(std::max<qsizetype>(reached.lastIndexOf(u'/'), 0));
            continue;
        }
        QString next = reached + u'/' + part;
        struct stat st
        {
        };
        if (::lstat(QFile::encodeName(next).constData(), &st) != 0) {
            // Puts the failed part back, so the answer names the whole path. Any lstat failure
            // ends here, a refused directory included.
            pending.prepend(part);
            return {reached + u'/' + pending.join(u'/'), FollowedPath::End::Missing};
        }
        if (!S_ISLNK(st.st_mode)) {
            reached = std::move(next);
            continue;
        }
        const QString target = ReadLink(next);
        if (target.isEmpty())
            return {next, FollowedPath::End::Missing};
        if (++hops > kMaxLinkHops)
            return {next, FollowedPath::End::Loop};
        // A relative target continues from the link's own directory, as reached does not yet
        // include the link: in /dev/serial/by-id, ../../ttyACM0 leads to /dev/ttyACM0.
        if (target.startsWith(u'/'))
            reached.clear();
        pending = target.split(u'/', Qt::SkipEmptyParts) + pending;
    }
    return {reached.isEmpty() ? QStringLiteral("/") : reached, FollowedPath::End::Exists};
}

QString ResolvePortPath(const QString &nameOrPath)
{
    const FollowedPath followed = FollowLinks(nameOrPath);
    return followed.end == FollowedPath::End::Exists ? followed.path : QString();
}

QString FindLinkTo(const QString &directory, const QString &devicePath)
{
    const DeviceLookup lookup;
    if (devicePath.isEmpty())
        return QString();
    const QDir dir(directory);
    // Without QDir::System, links to device nodes would not be listed.
    for (const QString &entry : dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (ResolvePortPath(dir.filePath(entry)) == devicePath)
            return dir.filePath(entry);
    }
    return QString();
}

QString ByPathLinkOf(const QString &port)
{
    const DeviceLookup lookup;
    return FindLinkTo(QStringLiteral("/dev/serial/by-path"), ResolvePortPath(port));
}

} // namespace quillmar
