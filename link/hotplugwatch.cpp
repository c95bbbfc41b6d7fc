/*
 * Follows tty devices through libudev and reports those whose USB ids match. start() opens the
 * monitor, present() scans what is there already, and next() polls the monitor together with an
 * eventfd that wake() writes to. Both present() and next() turn a udev device into an AdapterSeen
 * through describe() and keep it in m_known, from which a later removal is answered. wake()
 * touches nothing but the eventfd.
 */
#include "hotplugwatch.h"

#include "devicelookup.h"
#include "portpath.h"

#include <libudev.h>

#include <optional>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quillmar {

namespace {

constexpr QLatin1String kByPathDirectory("/dev/serial/by-path");
constexpr QLatin1String kByIdDirectory("/dev/serial/by-id");

QString Property(udev_device *device, const char *name)
{
    return QString::fromUtf8(udev_device_get_property_value(device, name));
}

std::optional<quint16> HexId(const char *text)
{
    // A missing property (null) becomes an empty array, which fails to parse and gives nullopt.
    // "0483" gives 0x0483; "10000" parses but is over 16 bits and is refused too.
    bool ok = false;
    const uint value = QByteArray(text).toUInt(&ok, 16);
    return ok && value <= 0xFFFF ? std::optional<quint16>(quint16(value)) : std::nullopt;
}

udev_device *UsbDeviceOf(udev_device *device)
{
    return udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
}

} // namespace

// The wake-up line exists from the start: wake() may come from another thread
// before start() (a run told to stop as it begins), and reads it unlocked.
HotplugWatch::HotplugWatch(quint16 vendorId, quint16 productId)
    : m_vendorId(vendorId), m_productId(productId), m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

HotplugWatch::~HotplugWatch()
{
    // start() may have failed halfway or never run, so each handle is checked on its own.
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

bool HotplugWatch::start()
{
    const DeviceLookup lookup;
    // The context is kept even when the monitor below fails: present() can then still scan, while
    // next() only waits.
    m_udev = udev_new();
    if (m_wakeFd < 0 || !m_udev)
        return false;
    // "udev", not "kernel": the event comes once udev has read the device's
    // identity and made its links, which is what a slot is found by.
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "tty", nullptr) < 0
        || udev_monitor_enable_receiving(m_monitor) < 0) {
        if (m_monitor)
            udev_monitor_unref(m_monitor);
        // Cleared so that the destructor does not release it a second time and next() takes its
        // branch without a monitor.
        m_monitor = nullptr;
        return false;
    }
    return true;
}

QList<AdapterSeen> HotplugWatch::present()
{
    QList<AdapterSeen> found;
    if (!m_udev)
        return found;
    const DeviceLookup lookup;
    udev_enumerate *scan = udev_enumerate_new(m_udev);
    if (!scan)
        return found;
    udev_enumerate_add_match_subsystem(scan, "tty");
    udev_enumerate_scan_devices(scan);
    for (udev_list_entry *e = udev_enumerate_get_list_entry(scan); e; e = udev_list_entry_get_next(e)) {
        // The scan yields only sysfs paths; a tty unplugged since then gives null here and is
        // skipped.
        udev_device *device = udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(e));
        if (!device)
            continue;
        if (const auto seen = describe(device, AdapterSeen::Change::Present)) {
            m_known[seen->sysPath] = *seen;
            found << *seen;
        }
        udev_device_unref(device);
    }
    udev_enumerate_unref(scan);
    return found;
}

QList<AdapterSeen> HotplugWatch::next(std::chrono::milliseconds within)
{
    QList<AdapterSeen> changes;
    if (!m_monitor) {
        // Without udev nothing ever changes; still wait, as asked.
        pollfd wake{m_wakeFd, POLLIN, 0};
        ::poll(&wake, m_wakeFd >= 0 ? 1 : 0, int(within.count()));
        return changes;
    }
    pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    // Zero is a timeout and -1 a failure such as an interrupting signal; both return an empty
    // list. A negative `within` would wait without limit.
    if (::poll(fds, 2, int(within.count())) <= 0)
        return changes;
    if (fds[1].revents & POLLIN) {
        // Reading resets the counter to zero; left set, it would make every later poll return at
        // once. Several wake() calls before this read count as one, and events that arrived
        // together with the wake-up are still taken below.
        eventfd_t ignored = 0;
        ::eventfd_read(m_wakeFd, &ignored);
    }
    if (!(fds[0].revents & POLLIN))
        return changes;

    // Taken only after the poll, so that a long wait does not keep other threads from their device
    // lookups.
    const DeviceLookup lookup;
    for (;;) {
        udev_device *device = udev_monitor_receive_device(m_monitor);
        if (!device)
            break;
        const QByteArray action(udev_device_get_action(device));
        const QString sysPath = QString::fromUtf8(udev_device_get_syspath(device));
        // Actions other than add and remove are taken off the queue and dropped.
        if (action == "add") {
            if (auto seen = describe(device, AdapterSeen::Change::Added)) {
                // An adapter plugged in between start() and present() can be reported by both, as
                // Present and then as Added; the later record replaces the first.
                m_known[sysPath] = *seen;
                changes << *seen;
            }
        } else if (action == "remove") {
            if (const auto known = m_known.find(sysPath); known != m_known.end()) {
                // Copied before the erase, which invalidates the iterator.
                AdapterSeen gone = known->second;
                gone.change = AdapterSeen::Change::Removed;
                m_known.erase(known);
                changes << gone;
            } else if (auto seen = describe(device, AdapterSeen::Change::Removed)) {
                // A tty that was not reported before has no stored record, so only what the event
                // still carries can tell whether it was an adapter.
                changes << *seen;
            }
        }
        udev_device_unref(device);
        // More may be queued; only what is there already is taken.
        pollfd more{udev_monitor_get_fd(m_monitor), POLLIN, 0};
        if (::poll(&more, 1, 0) <= 0)
            break;
    }
    return changes;
}

void HotplugWatch::wake() const
{
    if (m_wakeFd >= 0)
        ::eventfd_write(m_wakeFd, 1);
}

bool HotplugWatch::isAdapter(udev_device *device) const
{
    // With either id missing, both are read again from the USB parent, so a pair is not mixed from
    // two sources.
    auto vendor = HexId(udev_device_get_property_value(device, "ID_VENDOR_ID"));
    auto product = HexId(udev_device_get_property_value(device, "ID_MODEL_ID"));
    if (!vendor || !product) {
        // udev's rules not applied (a bare system): the USB device says it.
        udev_device *usb = UsbDeviceOf(device);
        if (!usb)
            return false;
        vendor = HexId(udev_device_get_sysattr_value(usb, "idVendor"));
        product = HexId(udev_device_get_sysattr_value(usb, "idProduct"));
    }
    // An id that could not be read is an empty optional, which equals no number, so the device is
    // not taken for an adapter.
    return vendor == m_vendorId && product == m_productId;
}

std::optional<AdapterSeen> HotplugWatch::describe(udev_device *device, AdapterSeen::Change change) const
{
    if (!udev_device_get_devnode(device) || !isAdapter(device))
        return std::nullopt;
    AdapterSeen seen;
    seen.change = change;
    seen.device = QString::fromUtf8(udev_device_get_devnode(device));
    seen.portName = QString::fromUtf8(udev_device_get_sysname(device));
    seen.sysPath = QString::fromUtf8(udev_device_get_syspath(device));
    seen.idPath = Property(device, "ID_PATH");
    for (udev_list_entry *e = udev_device_get_devlinks_list_entry(device); e; e = udev_list_entry_get_next(e)) {
        const QString link = QString::fromUtf8(udev_list_entry_get_name(e));
        if (link.startsWith(kByPathDirectory + u'/'))
            seen.byPathLink = link;
        else if (link.startsWith(kByIdDirectory + u'/'))
            seen.byIdLink = link;
    }
    // For a removal the links come from the event alone, as the directories describe only what is
    // present now.
    if (change != AdapterSeen::Change::Removed) {
        // udev's database may not list the links it made (or a test bed
        // made them by hand): the directories say for sure.
        if (seen.byPathLink.isEmpty())
            seen.byPathLink = FindLinkTo(kByPathDirectory, ResolvePortPath(seen.device));
        if (seen.byIdLink.isEmpty())
            seen.byIdLink = FindLinkTo(kByIdDirectory, ResolvePortPath(seen.device));
    }
    seen.serial = Property(device, "ID_SERIAL_SHORT");
    if (seen.serial.isEmpty()) {
        if (udev_device *usb = UsbDeviceOf(device))
            seen.serial = QString::fromUtf8(udev_device_get_sysattr_value(usb, "serial"));
    }
    return seen;
}

} // namespace quillmar
