// The hot-plug watch against a umockdev testbed of its own: run it under
// umockdev-wrapper, which the testbed's uevents need.
#include "hotplugwatch.h"

#include <QTest>

#include <umockdev.h>

#include <memory>

using namespace quillmar;
using namespace std::chrono_literals;

namespace {

constexpr char kHub[] = "/devices/pci0000:00/0000:00:14.0/usb1";

// One USB device with a CDC ACM tty at socket `port` of the hub; a
// different product id makes it some other serial device.
QByteArray UsbTty(int port, const QString &tty, const QString &product = QStringLiteral("5740"))
{
    const QString usb = QStringLiteral("%1/1-%2").arg(QLatin1String(kHub)).arg(port);
    const QString idPath = QStringLiteral("pci-0000:00:14.0-usb-0:%1:1.0").arg(port);
    return QStringLiteral(
               "P: %1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
               "A: idVendor=0483\nA: idProduct=%4\nA: serial=SN%3\n\n"
               "P: %1/1-%3:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\n\n"
               "P: %1/1-%3:1.0/tty/%2\nN: %2\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/%2\n"
               "E: ID_VENDOR_ID=0483\nE: ID_MODEL_ID=%4\nE: ID_SERIAL_SHORT=SN%3\n"
               "E: ID_PATH=%5\nE: DEVLINKS=/dev/serial/by-path/%5\n")
        .arg(usb, tty)
        .arg(port)
        .arg(product, idPath)
        .toUtf8();
}

QByteArray TtySysPath(int port, const QString &tty)
{
    return QStringLiteral("/sys%1/1-%2/1-%2:1.0/tty/%3").arg(QLatin1String(kHub)).arg(port).arg(tty).toUtf8();
}

// Waits (a little) for the watch to report `count` changes.
QList<AdapterSeen> Collect(HotplugWatch &watch, qsizetype count)
{
    QList<AdapterSeen> seen;
    for (int tries = 0; tries < 50 && seen.size() < count; ++tries)
        seen += watch.next(100ms);
    return seen;
}

} // namespace

class tst_Hotplug : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void presentAddedRemoved();
    void wakeEndsWait();

private:
    UMockdevTestbed *m_testbed = nullptr;
};

void tst_Hotplug::init()
{
    if (!qEnvironmentVariable("LD_PRELOAD").contains(QLatin1String("umockdev")))
        QSKIP("needs umockdev's preload: umockdev-wrapper tst_hotplug");
    m_testbed = umockdev_testbed_new();
}

void tst_Hotplug::cleanup()
{
    if (m_testbed)
        g_object_unref(m_testbed);
    m_testbed = nullptr;
}

void tst_Hotplug::presentAddedRemoved()
{
    QVERIFY(umockdev_testbed_add_from_string(m_testbed, UsbTty(1, QStringLiteral("ttyACM140")).constData(), nullptr));
    QVERIFY(umockdev_testbed_add_from_string(
        m_testbed, UsbTty(2, QStringLiteral("ttyACM141"), QStringLiteral("6001")).constData(), nullptr));
    HotplugWatch watch;
    QVERIFY(watch.start());

    // Only the adapter, with its socket and serial number; not the other tty.
    const QList<AdapterSeen> present = watch.present();
    QCOMPARE(present.size(), 1);
    QCOMPARE(present[0].change, AdapterSeen::Change::Present);
    QCOMPARE(present[0].device, QStringLiteral("/dev/ttyACM140"));
    QCOMPARE(present[0].idPath, QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0"));
    QCOMPARE(present[0].serial, QStringLiteral("SN1"));

    // Another adapter and another non-adapter come; the first adapter goes.
    QVERIFY(umockdev_testbed_add_from_string(m_testbed, UsbTty(3, QStringLiteral("ttyACM142")).constData(), nullptr));
    QVERIFY(umockdev_testbed_add_from_string(
        m_testbed, UsbTty(4, QStringLiteral("ttyACM143"), QStringLiteral("6001")).constData(), nullptr));
    const QByteArray gone = TtySysPath(1, QStringLiteral("ttyACM140"));
    umockdev_testbed_uevent(m_testbed, gone.constData(), "remove");
    umockdev_testbed_remove_device(m_testbed, gone.constData());

    const QList<AdapterSeen> changes = Collect(watch, 2);
    QCOMPARE(changes.size(), 2);
    QCOMPARE(changes[0].change, AdapterSeen::Change::Added);
    QCOMPARE(changes[0].device, QStringLiteral("/dev/ttyACM142"));
    QCOMPARE(changes[0].portName, QStringLiteral("ttyACM142"));
    QCOMPARE(changes[0].byPathLink, QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0"));
    QCOMPARE(changes[0].serial, QStringLiteral("SN3"));
    QCOMPARE(changes[1].change, AdapterSeen::Change::Removed);
    QCOMPARE(changes[1].device, QStringLiteral("/dev/ttyACM140"));
    QCOMPARE(changes[1].idPath, QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0"));
    QVERIFY(watch.next(200ms).isEmpty());
}

void tst_Hotplug::wakeEndsWait()
{
    HotplugWatch watch;
    QVERIFY(watch.start());
    watch.wake();
    // Not woken, this waits for an hour and the test runs out of time.
    QVERIFY(watch.next(1h).isEmpty());
}

QTEST_GUILESS_MAIN(tst_Hotplug)
#include "tst_hotplug.moc"
