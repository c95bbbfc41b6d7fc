#include "testbed.h"

#include "deviceserver.h"

#include <umockdev.h>

#include <memory>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace quillmar {

namespace {

constexpr char kUsbHub[] = "/devices/pci0000:00/0000:00:14.0/usb1";
constexpr char kProduct[] = "Simulated Zerlo adapter";

// One plugged-in adapter: where it sits in sysfs and what it is called.
struct AdapterPlace
{
    QString tty;
    QString serial;
    QByteArray usbDevice;    // /devices/.../1-<k>
    QByteArray usbInterface; // its cdc_acm interface
    QByteArray byIdName;     // the link udev makes in /dev/serial/by-id
    int minor = 0;
};

AdapterPlace placeAdapter(const QString &tty, int k)
{
    AdapterPlace a;
    a.tty = tty;
    a.serial = AdapterSerialNumber(k);
    a.usbDevice = QByteArray(kUsbHub) + "/1-" + QByteArray::number(k);
    a.usbInterface = a.usbDevice + "/1-" + QByteArray::number(k) + ":1.0";
    a.byIdName =
        "usb-STMicroelectronics_" + QByteArray(kProduct).replace(' ', '_') + '_' + a.serial.toLatin1() + "-if00";
    std::sscanf(tty.toLatin1().constData(), "%*[^0-9]%d", &a.minor);
    return a;
}

// Qt lists a tty only with a parent device, and reads the USB ids and the
// serial number from the tty's own udev properties; DEVNAME gives its
// location and dev lets the testbed remove the node again on unplug. The
// by-id link is put right in addByIdLink.
QByteArray deviceRecord(const AdapterPlace &a)
{
    return QStringLiteral(
               "P: %1\n"
               "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: PRODUCT=483/5740/200\n"
               "A: idVendor=0483\nA: idProduct=5740\nA: manufacturer=STMicroelectronics\n"
               "A: product=%6\nA: serial=%5\n"
               "\n"
               "P: %2\n"
               "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\nE: INTERFACE=2/2/1\n"
               "A: bInterfaceClass=02\nA: bInterfaceNumber=00\n"
               "\n"
               "P: %2/tty/%3\n"
               "N: %3\n"
               "S: serial/by-id/%7\n"
               "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/%3\nE: DEVLINKS=/dev/serial/by-id/%7\n"
               "E: ID_VENDOR_ID=0483\nE: ID_MODEL_ID=5740\nE: ID_BUS=usb\nE: ID_USB_DRIVER=cdc_acm\n"
               "E: ID_USB_INTERFACE_NUM=00\n"
               "E: ID_VENDOR=STMicroelectronics\nE: ID_MODEL=%8\n"
               "E: ID_SERIAL=STMicroelectronics_%8_%5\nE: ID_SERIAL_SHORT=%5\nE: MAJOR=166\nE: MINOR=%4\n"
               "A: dev=166:%4\n")
        .arg(QString::fromLatin1(a.usbDevice), QString::fromLatin1(a.usbInterface), a.tty)
        .arg(a.minor)
        .arg(a.serial, QString::fromLatin1(kProduct), QString::fromLatin1(a.byIdName),
             QString::fromLatin1(kProduct).replace(u' ', u'_'))
        .toUtf8();
}

// udev's by-id link, relative like udev's own. The testbed makes one from the
// record's S: line (older ones ignore the line), but pointing into its own
// directory, so a program reading the link would find /tmp/umockdev.*/dev/...
// instead of /dev/ttyACM0.
bool addByIdLink(const QByteArray &root, const AdapterPlace &a)
{
    const QByteArray dir = root + "/dev/serial/by-id";
    const QByteArray link = dir + '/' + a.byIdName;
    if (g_mkdir_with_parents(dir.constData(), 0755) != 0)
        return false;
    ::unlink(link.constData());
    return ::symlink(("../../" + a.tty.toLatin1()).constData(), link.constData()) == 0;
}

// With a handler attached, the preload sends the tool's ioctls on the fake
// node to us (without one they fail with ENOTTY, which the tool shrugs off:
// the lock file is what keeps the port exclusive). A cdc_acm tty
// has modem lines and a pty has none, so those are answered here from the
// line state (an int of TIOCM_* bits); the rest (TIOCEXCL, termios) run on
// the real pty in the tool's process.
gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer modemLines)
{
    int &lines = *static_cast<int *>(modemLines);
    const gulong request = umockdev_ioctl_client_get_request(client);
    if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
        GError *error = nullptr;
        UMockdevIoctlData *data =
            umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(int), &error);
        if (!data) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        int *value = reinterpret_cast<int *>(data->data);
        if (request == TIOCMGET)
            *value = lines;
        else if (request == TIOCMSET)
            lines = *value;
        else if (request == TIOCMBIS)
            lines |= *value;
        else
            lines &= ~*value;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    int err = 0;
    GError *error = nullptr;
    int result = umockdev_ioctl_client_execute(client, &err, &error);
    if (error) {
        g_clear_error(&error);
        result = -1;
        err = EIO;
    }
    umockdev_ioctl_client_complete(client, result, result < 0 ? err : 0);
    return TRUE;
}

QByteArray preloadList()
{
    const QByteArray current = qgetenv("LD_PRELOAD");
    if (current.contains("libumockdev-preload"))
        return current;
    return current.isEmpty() ? QByteArray("libumockdev-preload.so.0") : "libumockdev-preload.so.0:" + current;
}

} // namespace

QStringList AdapterTtyNames(const QString &first, int count)
{
    qsizetype digits = first.size();
    while (digits > 0 && first[digits - 1].isDigit())
        --digits;
    if (count <= 1 || digits == first.size())
        return {first};
    const int base = first.mid(digits).toInt();
    QStringList names;
    for (int k = 0; k < count; ++k)
        names << first.left(digits) + QString::number(base + k);
    return names;
}

QString AdapterSerialNumber(int k)
{
    return QStringLiteral("QUILLMAR-SIM-%1").arg(k);
}

namespace {

// An adapter in the testbed and the thread that serves its device.
struct ServedAdapter
{
    ServedAdapter(DeviceModel &model, AdapterPlace where, int fd)
        : place(std::move(where)), master(fd), server(model, fd)
    {
    }
    ~ServedAdapter()
    {
        if (ioctls)
            g_object_unref(ioctls);
    }
    ServedAdapter(const ServedAdapter &) = delete;
    ServedAdapter &operator=(const ServedAdapter &) = delete;

    void start()
    {
        serving = std::thread([this] { server.run(); });
    }
    void stop()
    {
        server.stop();
        if (serving.joinable())
            serving.join();
    }

    AdapterPlace place;
    int master;
    int modemLines = TIOCM_DSR | TIOCM_CTS | TIOCM_CAR;
    UMockdevIoctlBase *ioctls = nullptr;
    DeviceServer server;
    std::thread serving;
};

// As the kernel does when a cdc_acm device goes: the nodes and links vanish
// and the open tty is hung up under the program using it.
void unplug(UMockdevTestbed *testbed, const QByteArray &root, ServedAdapter &a)
{
    a.stop();
    const QByteArray paths[] = {"/sys" + a.place.usbInterface + "/tty/" + a.place.tty.toLatin1(),
                                "/sys" + a.place.usbInterface, "/sys" + a.place.usbDevice};
    for (const QByteArray &p : paths)
        umockdev_testbed_remove_device(testbed, p.constData());
    ::unlink((root + "/dev/serial/by-id/" + a.place.byIdName).constData());
    const int peer = ::ioctl(a.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (peer >= 0) {
        ::ioctl(peer, TIOCVHANGUP);
        ::close(peer);
    }
    // Close the line but keep the descriptor number valid: the testbed
    // closes it again when it goes.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, a.master);
    ::close(null);
}

// Sets the testbed up; an empty list (and a message on stderr) when it cannot be.
std::vector<std::unique_ptr<ServedAdapter>> plugIn(UMockdevTestbed *testbed, const QByteArray &root,
                                                   const std::vector<DeviceModel *> &models,
                                                   const TestbedOptions &options)
{
    std::vector<std::unique_ptr<ServedAdapter>> adapters;
    const QStringList ttys = AdapterTtyNames(options.tty, int(models.size()));
    for (std::size_t i = 0; i < models.size(); ++i) {
        const AdapterPlace place = placeAdapter(ttys.value(qsizetype(i)), int(i) + 1);
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, deviceRecord(place).constData(), &error)) {
            std::fprintf(stderr, "quillmar-sim: %s\n", error->message);
            g_clear_error(&error);
            return {};
        }
        const QByteArray node = "/dev/" + place.tty.toLatin1();
        const int master = umockdev_testbed_get_dev_fd(testbed, node.constData());
        if (master < 0 || !addByIdLink(root, place)) {
            std::fprintf(stderr, "quillmar-sim: cannot serve %s\n", node.constData());
            return {};
        }
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        auto a = std::make_unique<ServedAdapter>(*models[i], place, master);
        if (options.modemLines) {
            a->ioctls = umockdev_ioctl_base_new();
            g_signal_connect(a->ioctls, "handle-ioctl", G_CALLBACK(onIoctl), &a->modemLines);
            if (!umockdev_testbed_attach_ioctl(testbed, node.constData(), a->ioctls, &error)) {
                std::fprintf(stderr, "quillmar-sim: cannot serve %s\n", node.constData());
                g_clear_error(&error);
                return {};
            }
        }
        if (options.verbose)
            a->server.setLog(place.tty.toLatin1());
        adapters.push_back(std::move(a));
    }
    return adapters;
}

} // namespace

int RunInTestbed(const std::vector<DeviceModel *> &models, const TestbedOptions &options, const QStringList &command)
{
    // The signals we act on are taken synchronously in the loop below.
    sigset_t watched;
    sigemptyset(&watched);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&watched, s);
    sigprocmask(SIG_BLOCK, &watched, nullptr);

    UMockdevTestbed *testbed = umockdev_testbed_new();
    gchar *rootDir = umockdev_testbed_get_root_dir(testbed);
    const QByteArray root(rootDir);
    g_free(rootDir);
    std::vector<std::unique_ptr<ServedAdapter>> adapters = plugIn(testbed, root, models, options);
    if (adapters.empty()) {
        g_object_unref(testbed);
        return 125;
    }
    for (auto &a : adapters)
        a->start();

    const QByteArray preload = preloadList();
    std::vector<QByteArray> argv8;
    argv8.reserve(std::size_t(command.size()));
    for (const QString &a : command)
        argv8.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    argv.reserve(argv8.size() + 1);
    for (QByteArray &a : argv8)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &watched, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive the testbed
        if (::getppid() != parent)
            ::_exit(125);
        ::setenv("LD_PRELOAD", preload.constData(), 1);
        ::setenv("UMOCKDEV_DIR", root.constData(), 1);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "quillmar-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }

    timespec unplugAt{};
    ::clock_gettime(CLOCK_MONOTONIC, &unplugAt);
    if (options.unplugAfterMs >= 0) {
        unplugAt.tv_sec += options.unplugAfterMs / 1000;
        unplugAt.tv_nsec += long(options.unplugAfterMs % 1000) * 1000000L;
        if (unplugAt.tv_nsec >= 1000000000L) {
            unplugAt.tv_sec += 1;
            unplugAt.tv_nsec -= 1000000000L;
        }
    }

    int status = 0;
    bool plugged = true;
    for (;;) {
        timespec wait{3600, 0};
        if (plugged && options.unplugAfterMs >= 0) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            long long ns = (unplugAt.tv_sec - now.tv_sec) * 1000000000LL + (unplugAt.tv_nsec - now.tv_nsec);
            ns = std::max(ns, 0LL);
            wait = {time_t(ns / 1000000000LL), long(ns % 1000000000LL)};
        }
        const int sig = sigtimedwait(&watched, nullptr, &wait);
        if (sig == SIGCHLD) {
            if (::waitpid(child, &status, WNOHANG) == child)
                break;
        } else if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            ::kill(child, sig);
        } else if (sig < 0 && errno == EAGAIN && plugged && options.unplugAfterMs >= 0) {
            plugged = false;
            for (auto &a : adapters)
                unplug(testbed, root, *a);
        }
    }

    for (auto &a : adapters)
        a->stop();
    adapters.clear();
    g_object_unref(testbed);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace quillmar
