#pragma once

#include <QString>

namespace quillmar {

// The path a port name stands for: a bare name (ttyACM0) is a device in /dev,
// anything with a '/' is a path as it is.
QString PortPath(const QString &nameOrPath);

// The target of a symbolic link as stored; empty when path is no link or the
// link cannot be read.
QString ReadLink(const QString &path);

// Where a path leads once every link on the way is followed.
struct FollowedPath
{
    enum class End {
        Exists,  // path is there
        Missing, // path is how far the links lead, with the missing part appended
        Loop,    // the links go round (or deeper than the kernel follows); path is the last link
    };
    QString path;
    End end = End::Missing;
};

// Follows every link on the way (a link in a directory part too, and relative
// targets) to an absolute clean path.
FollowedPath FollowLinks(const QString &nameOrPath);

// The real device behind a path or link (/dev/serial/by-id/... -> /dev/ttyACM0); a bare name
// (ttyACM0) stands for /dev/ttyACM0. Empty when it does not exist.
QString ResolvePortPath(const QString &nameOrPath);

// The entry of directory that leads to devicePath (as ResolvePortPath gives it), by name in
// directory order; empty when there is none.
QString FindLinkTo(const QString &directory, const QString &devicePath);

// The /dev/serial/by-path link (the USB socket) that leads to a port, empty
// when none does.
QString ByPathLinkOf(const QString &port);

} // namespace quillmar
