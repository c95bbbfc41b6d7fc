/*
 * Turns an adapter, or a port the user typed, into a rule for recognising the same slot later, and
 * tests adapters against that rule. The two makers choose the kind of place, and `fits` then
 * compares by that kind alone. A separate helper shortens a by-path link to a name for people.
 */
#include "slotplace.h"

#include "portpath.h"

#include <QFileInfo>

namespace quillmar {

namespace {
constexpr QLatin1String kByPathDirectory("/dev/serial/by-path/");
}

SlotPlace SlotPlace::of(const AdapterSeen &adapter)
{
    if (!adapter.idPath.isEmpty())
        return {By::Socket, adapter.idPath};
    if (!adapter.byPathLink.isEmpty())
        return {By::Link, adapter.byPathLink};
    if (!adapter.serial.isEmpty())
        return {By::Serial, adapter.serial};
    return {By::Device, adapter.device};
}

SlotPlace SlotPlace::forPort(const QString &nameOrPath)
{
    const QString path = PortPath(nameOrPath);
    // A link is kept unresolved, so it still matches when the device name behind it changes.
    if (QFileInfo(path).isSymLink())
        return {By::Link, path};
    return {By::Device, path};
}

bool SlotPlace::fits(const AdapterSeen &adapter) const
{
    switch (by) {
    case By::Socket:
        return adapter.idPath == value;
    case By::Link:
        if (value == adapter.byPathLink || value == adapter.byIdLink)
            return true;
        // udev names the by-path link after the socket; the link itself is
        // gone while the adapter is out, and a present one may be missing
        // from udev's database.
        if (!adapter.idPath.isEmpty() && value.startsWith(kByPathDirectory)
            && (value.mid(kByPathDirectory.size()) == adapter.idPath
                || value.mid(kByPathDirectory.size()).startsWith(adapter.idPath + QLatin1String("-port"))))
            return true;
        return adapter.change != AdapterSeen::Change::Removed && ResolvePortPath(value) == adapter.device;
    case By::Serial:
        return adapter.serial == value;
    case By::Device:
        return adapter.device == value;
    }
    return false;
}

QString SocketName(const QString &link, const QString &port)
{
    // For "pci-0000:00:14.0-usb-0:1:1.0-port0" the cut here leaves "usb-0:1:1.0-port0", and
    // dropping the text from the last colon leaves "usb-0:1". With a single colon, as in
    // "usb-0:1", nothing is dropped, since that colon belongs to the socket.
    const qsizetype at = link.lastIndexOf(u"-usb-");
    if (at < 0)
        return port;
    QString socket = link.mid(at + 1);
    const qsizetype interface = socket.lastIndexOf(u':');
    if (interface > 0 && socket.indexOf(u':') != interface)
        socket.truncate(interface);
    return socket;
}

} // namespace quillmar
