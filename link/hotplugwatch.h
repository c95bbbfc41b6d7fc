#pragma once

#include "discovery.h"

#include <QList>
#include <QString>

#include <chrono>
#include <map>

struct udev;
struct udev_device;
struct udev_monitor;

namespace quillmar {

// An adapter's tty as udev knows it: enough to tell which USB socket it sits
// in, so that a swapped or re-plugged adapter can be given back its place.
struct AdapterSeen
{
    enum class Change { Present, Added, Removed };

    Change change = Change::Present;
    QString device;     // /dev/ttyACM0
    QString portName;   // ttyACM0
    QString idPath;     // udev's ID_PATH: the USB socket, empty when unknown
    QString byPathLink; // /dev/serial/by-path/..., empty when there is none
    QString byIdLink;   // /dev/serial/by-id/..., empty when there is none
    QString serial;     // USB serial number, may be empty
    QString sysPath;    // the tty's place in sysfs
};

// Adapters plugged in and pulled out, as udev announces them (its monitor,
// after udev has made the device's links), so that nothing polls the port
// list. One thread waits on it; wake() may be called from any other.
class HotplugWatch
{
public:
    explicit HotplugWatch(quint16 vendorId = kAdapterVendorId, quint16 productId = kAdapterProductId);
    ~HotplugWatch();
    HotplugWatch(const HotplugWatch &) = delete;
    HotplugWatch &operator=(const HotplugWatch &) = delete;

    // Connects to udev's event stream; false when there is none (no udev).
    bool start();

    // The adapters present now (Change::Present). Call after start(), so that
    // one plugged in meanwhile is reported by next() and none is missed.
    QList<AdapterSeen> present();

    // Waits up to `within` for udev's events and returns the adapters among
    // them that came or went, in order; empty when none did in that time or
    // wake() was called.
    QList<AdapterSeen> next(std::chrono::milliseconds within);

    // Ends a waiting next() at once.
    void wake() const;

private:
    std::optional<AdapterSeen> describe(udev_device *device, AdapterSeen::Change change) const;
    bool isAdapter(udev_device *device) const;

    const quint16 m_vendorId;
    const quint16 m_productId;
    udev *m_udev = nullptr;
    udev_monitor *m_monitor = nullptr;
    const int m_wakeFd;
    // What was reported for each tty still present, by sysfs path: a removal
    // names the same device, links and socket, which udev no longer has.
    std::map<QString, AdapterSeen> m_known;
};

} // namespace quillmar
