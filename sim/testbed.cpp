#include "testbed.h"

#include "deviceserver.h"

#include <umockdev.h>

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

constexpr char kUsbDevice[] = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
constexpr char kUsbInterface[] = "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";

// Qt lists a tty only with a parent device, and reads the USB ids from the
// tty's own udev properties; DEVNAME gives its location and dev lets the
// testbed remove the node again on unplug.
QByteArray deviceRecord(const QString &tty, int minor)
{
    return QStringLiteral(
               "P: %1\n"
               "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: PRODUCT=483/5740/200\n"
               "A: idVendor=0483\nA: idProduct=5740\nA: manufacturer=STMicroelectronics\n"
               "A: product=Simulated Zerlo adapter\nA: serial=QUILLMAR-SIM\n"
               "\n"
               "P: %2\n"
               "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\nE: INTERFACE=2/2/1\n"
               "A: bInterfaceClass=02\nA: bInterfaceNumber=00\n"
               "\n"
               "P: %2/tty/%3\n"
               "N: %3\n"
               "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/%3\n"
               "E: ID_VENDOR_ID=0483\nE: ID_MODEL_ID=5740\nE: ID_BUS=usb\nE: ID_USB_DRIVER=cdc_acm\n"
               "E: ID_VENDOR=STMicroelectronics\nE: ID_MODEL=Simulated_Zerlo_adapter\n"
               "E: ID_SERIAL_SHORT=QUILLMAR-SIM\nE: MAJOR=166\nE: MINOR=%4\n"
               "A: dev=166:%4\n")
        .arg(QString::fromLatin1(kUsbDevice), QString::fromLatin1(kUsbInterface), tty)
        .arg(minor)
        .toUtf8();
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

int RunInTestbed(DeviceModel &model, const TestbedOptions &options, const QStringList &command)
{
    // The signals we act on are taken synchronously in the loop below.
    sigset_t watched;
    sigemptyset(&watched);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&watched, s);
    sigprocmask(SIG_BLOCK, &watched, nullptr);

    UMockdevTestbed *testbed = umockdev_testbed_new();
    int minor = 0;
    std::sscanf(options.tty.toLatin1().constData(), "%*[^0-9]%d", &minor);
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, deviceRecord(options.tty, minor).constData(), &error)) {
        std::fprintf(stderr, "quillmar-sim: %s\n", error->message);
        return 125;
    }
    const QByteArray node = "/dev/" + options.tty.toLatin1();
    const int master = umockdev_testbed_get_dev_fd(testbed, node.constData());
    int modemLines = TIOCM_DSR | TIOCM_CTS | TIOCM_CAR;
    UMockdevIoctlBase *ioctls = umockdev_ioctl_base_new();
    g_signal_connect(ioctls, "handle-ioctl", G_CALLBACK(onIoctl), &modemLines);
    if (master < 0 || (options.modemLines && !umockdev_testbed_attach_ioctl(testbed, node.constData(), ioctls, &error))) {
        std::fprintf(stderr, "quillmar-sim: cannot serve %s\n", node.constData());
        return 125;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);

    DeviceServer server(model, master);
    std::thread serving([&] { server.run(); });

    gchar *rootDir = umockdev_testbed_get_root_dir(testbed);
    const QByteArray root(rootDir);
    g_free(rootDir);
    const QByteArray preload = preloadList();
    std::vector<QByteArray> argv8;
    argv8.reserve(std::size_t(command.size()));
    for (const QString &a : command)
        argv8.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : argv8)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &watched, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the testbed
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
            // As the kernel does when a cdc_acm device goes: the nodes vanish
            // and the open tty is hung up under the program using it.
            plugged = false;
            server.stop();
            serving.join();
            const QByteArray paths[] = {QByteArray("/sys") + kUsbInterface + "/tty/" + options.tty.toLatin1(),
                                        QByteArray("/sys") + kUsbInterface, QByteArray("/sys") + kUsbDevice};
            for (const QByteArray &p : paths)
                umockdev_testbed_remove_device(testbed, p.constData());
            const int peer = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (peer >= 0) {
                ::ioctl(peer, TIOCVHANGUP);
                ::close(peer);
            }
            // Close the line but keep the descriptor number valid: the
            // testbed closes it again when it goes.
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            ::dup2(null, master);
            ::close(null);
        }
    }

    if (plugged) {
        server.stop();
        serving.join();
    }
    g_object_unref(testbed);
    g_object_unref(ioctls);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace quillmar
