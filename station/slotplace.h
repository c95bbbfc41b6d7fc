#pragma once

#include "hotplugwatch.h"

#include <QString>

namespace quillmar {

// Which adapter a slot belongs to, so that one plugged in again (or swapped
// for another) is given back its slot: by the USB socket where udev tells
// it, else as the user named it.
struct SlotPlace
{
    enum class By {
        Socket, // udev's ID_PATH: the socket, whatever adapter is in it
        Link,   // a link the user gave (by-path names the socket, by-id the adapter)
        Serial, // the adapter's USB serial number
        Device, // a device name: the same name must come back
    };
    By by = By::Device;
    QString value;

    // The place of an adapter seen, for a slot made for it: its socket when
    // known, else its serial number, else its device.
    static SlotPlace of(const AdapterSeen &adapter);
    // The place a --port argument names: a link as given, a device as the
    // device it is.
    static SlotPlace forPort(const QString &nameOrPath);

    bool fits(const AdapterSeen &adapter) const;
};

// The short form of a by-path link, as a person names the slot: the USB
// socket ("usb-0:1"), else the port.
QString SocketName(const QString &link, const QString &port);

} // namespace quillmar
