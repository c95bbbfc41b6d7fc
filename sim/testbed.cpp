#include "testbed.h"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace quillmar {

namespace {

constexpr char kPciController[] = "/devices/pci0000:00/0000:00:14.0";
constexpr char kPciPath[] = "pci-0000:00:14.0"; // as udev's path_id names the controller
constexpr char kProduct[] = "Simulated Zerlo adapter";
constexpr char kPreload[] = "libumockdev-preload.so.0";

// With a handler attached, the preload sends the tool's ioctls on the fake
// node to us (without one they fail with ENOTTY, which the tool shrugs off:
// the lock file is what keeps the port exclusive). A cdc_acm tty
// has modem lines and a pty has none, so those are answered here from the
// line state (an int of TIOCM_* bits); the rest (TIOCEXCL, termios) run on
// the real pty in the tool's process.
gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer modemLines)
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

QByteArray PreloadList()
{
    const QByteArray current = qgetenv("LD_PRELOAD");
    if (current.contains("libumockdev-preload"))
        return current;
    return current.isEmpty() ? QByteArray(kPreload) : kPreload + QByteArray(":") + current;
}

// A relative link, like udev's own: the testbed would point one into its own
// directory, so a program reading it would find /tmp/umockdev.*/dev/...
// instead of /dev/ttyACM0.
bool MakeLink(const QByteArray &root, const QByteArray &link, const QString &tty)
{
    const QByteArray path = root + "/dev/" + link;
    const QByteArray dir = path.left(path.lastIndexOf('/'));
    if (g_mkdir_with_parents(dir.constData(), 0755) != 0)
        return false;
    ::unlink(path.constData());
    return ::symlink(("../../" + tty.toLatin1()).constData(), path.constData()) == 0;
}

} // namespace

QString AdapterSerialNumber(int k)
{
    return QStringLiteral("QUILLMAR-SIM-%1").arg(k);
}

void RestartUnderPreload(char *argv[])
{
    if (qgetenv("LD_PRELOAD").contains("libumockdev-preload"))
        return;
    // By its own path, not /proc/self/exe, so that it keeps its name.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return;
    const QByteArray before = qgetenv("LD_PRELOAD");
    ::setenv("LD_PRELOAD", PreloadList().constData(), 1);
    ::execv(self, argv);
    if (before.isEmpty())
        ::unsetenv("LD_PRELOAD");
    else
        ::setenv("LD_PRELOAD", before.constData(), 1);
}

// One adapter: where it sits (USB socket k on the bus, for good), what its
// tty is called now, and the thread that serves its device while it is
// plugged in.
struct Testbed::Adapter
{
    Adapter(DeviceModel &device, int socket) : model(device), k(socket)
    {
        usbDevice = QByteArray(kPciController) + "/usb1/1-" + QByteArray::number(k);
        usbInterface = usbDevice + "/1-" + QByteArray::number(k) + ":1.0";
        serial = AdapterSerialNumber(k);
        byId = "serial/by-id/usb-STMicroelectronics_" + QByteArray(kProduct).replace(' ', '_') + '_' + serial.toLatin1()
             + "-if00";
        idPath = QByteArray(kPciPath) + "-usb-0:" + QByteArray::number(k) + ":1.0";
        byPath = "serial/by-path/" + idPath;
    }
    ~Adapter() { stopServing(); }
    Adapter(const Adapter &) = delete;
    Adapter &operator=(const Adapter &) = delete;

    QByteArray ttyPath() const { return usbInterface + "/tty/" + tty.toLatin1(); }
    QByteArray node() const { return "/dev/" + tty.toLatin1(); }

    // Qt lists a tty only with a parent device, and reads the USB ids and
    // the serial number from the tty's own udev properties; DEVNAME gives
    // its location and dev lets the testbed remove the node again on unplug.
    // ID_PATH is what udev's by-path link is named after.
    QByteArray record(int minor) const
    {
        QByteArray idPathTag = idPath;
        for (char &c : idPathTag)
            if (c == ':' || c == '.')
                c = '_';
        QByteArray text =
            "P: @USB@\n"
            "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: PRODUCT=483/5740/200\n"
            "A: idVendor=0483\nA: idProduct=5740\nA: manufacturer=STMicroelectronics\n"
            "A: product=@PRODUCT@\nA: serial=@SERIAL@\n"
            "\n"
            "P: @INTERFACE@\n"
            "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\nE: INTERFACE=2/2/1\n"
            "A: bInterfaceClass=02\nA: bInterfaceNumber=00\n"
            "\n"
            "P: @INTERFACE@/tty/@TTY@\n"
            "N: @TTY@\n"
            "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/@TTY@\nE: DEVLINKS=/dev/@BYID@ /dev/@BYPATH@\n"
            "E: ID_VENDOR_ID=0483\nE: ID_MODEL_ID=5740\nE: ID_BUS=usb\nE: ID_USB_DRIVER=cdc_acm\n"
            "E: ID_USB_INTERFACE_NUM=00\n"
            "E: ID_VENDOR=STMicroelectronics\nE: ID_MODEL=@MODEL@\n"
            "E: ID_SERIAL=STMicroelectronics_@MODEL@_@SERIAL@\nE: ID_SERIAL_SHORT=@SERIAL@\n"
            "E: ID_PATH=@IDPATH@\nE: ID_PATH_TAG=@IDPATHTAG@\n"
            "E: MAJOR=166\nE: MINOR=@MINOR@\nA: dev=166:@MINOR@\n";
        const std::pair<const char *, QByteArray> fields[] = {
            {"@USB@", usbDevice},
            {"@INTERFACE@", usbInterface},
            {"@TTY@", tty.toLatin1()},
            {"@PRODUCT@", kProduct},
            {"@MODEL@", QByteArray(kProduct).replace(' ', '_')},
            {"@SERIAL@", serial.toLatin1()},
            {"@BYID@", byId},
            {"@BYPATH@", byPath},
            {"@IDPATH@", idPath},
            {"@IDPATHTAG@", idPathTag},
            {"@MINOR@", QByteArray::number(minor)},
        };
        for (const auto &[key, value] : fields)
            text.replace(key, value);
        return text;
    }

    void startServing(DeviceServer::Clock::time_point origin, bool verbose)
    {
        server = std::make_unique<DeviceServer>(model, master, origin);
        if (verbose)
            server->setLog(tty.toLatin1());
        serving = std::thread([this] { server->run(); });
    }
    void stopServing()
    {
        if (server)
            server->stop();
        if (serving.joinable())
            serving.join();
        server.reset();
        if (ioctls)
            g_object_unref(ioctls);
        ioctls = nullptr;
    }

    DeviceModel &model;
    const int k; // 1-based: the USB socket and the serial number
    QByteArray usbDevice;
    QByteArray usbInterface;
    QString serial;
    QByteArray byId;   // the links udev makes, under /dev
    QByteArray idPath; // udev's name for the socket
    QByteArray byPath;
    QString tty; // its name while plugged in, or the last one
    bool plugged = false;
    int master = -1;
    int modemLines = TIOCM_DSR | TIOCM_CTS | TIOCM_CAR;
    UMockdevIoctlBase *ioctls = nullptr;
    std::unique_ptr<DeviceServer> server;
    std::thread serving;
};

Testbed::Testbed(const std::vector<DeviceModel *> &models, TestbedOptions options)
    : m_options(std::move(options)), m_testbed(umockdev_testbed_new()), m_start(DeviceServer::Clock::now())
{
    gchar *root = umockdev_testbed_get_root_dir(m_testbed);
    m_root = root;
    g_free(root);
    for (std::size_t i = 0; i < models.size(); ++i)
        m_adapters.push_back(std::make_unique<Adapter>(*models[i], int(i) + 1));
}

Testbed::~Testbed()
{
    m_adapters.clear();
    g_object_unref(m_testbed);
}

void Testbed::log(const QString &line) const
{
    if (m_options.verbose)
        std::fprintf(stderr, "quillmar-sim: %s\n", qPrintable(line));
}

// udev's links first, then the devices (which sends their "add" events), so
// that a tool acting on the event finds everything in place.
bool Testbed::plugIn(Adapter &a)
{
    // Each name its own device number, in the order the names were given.
    const int minor = m_nextTty;
    a.tty = m_options.ttys.value(m_nextTty++);
    GError *error = nullptr;
    if (a.tty.isEmpty() || !MakeLink(m_root, a.byId, a.tty) || !MakeLink(m_root, a.byPath, a.tty)
        || !umockdev_testbed_add_from_string(m_testbed, a.record(minor).constData(), &error)) {
        std::fprintf(stderr, "quillmar-sim: cannot plug adapter %d in: %s\n", a.k,
                     error ? error->message : "no tty name left");
        g_clear_error(&error);
        return false;
    }
    a.master = umockdev_testbed_get_dev_fd(m_testbed, a.node().constData());
    if (a.master < 0) {
        std::fprintf(stderr, "quillmar-sim: cannot serve %s\n", a.node().constData());
        return false;
    }
    ::fcntl(a.master, F_SETFD, FD_CLOEXEC);
    if (m_options.modemLines) {
        a.ioctls = umockdev_ioctl_base_new();
        g_signal_connect(a.ioctls, "handle-ioctl", G_CALLBACK(OnIoctl), &a.modemLines);
        if (!umockdev_testbed_attach_ioctl(m_testbed, a.node().constData(), a.ioctls, &error)) {
            std::fprintf(stderr, "quillmar-sim: cannot serve %s\n", a.node().constData());
            g_clear_error(&error);
            return false;
        }
    }
    a.plugged = true;
    a.startServing(m_start, m_options.verbose);
    log(QStringLiteral("adapter %1 plugged in as %2").arg(a.k).arg(a.tty));
    return true;
}

void Testbed::sendEvent(const QByteArray &sysPath, const char *action)
{
    umockdev_testbed_uevent(m_testbed, ("/sys" + sysPath).constData(), action);
}

// As the kernel does when a cdc_acm device goes: "remove" events, children
// first, the nodes and links gone, and the open tty hung up under the program
// using it. The node's name stays taken in the testbed: the adapter comes
// back under another, as the kernel's would while the old one is held open.
void Testbed::unplug(Adapter &a)
{
    a.stopServing();
    for (const QByteArray &p : {a.ttyPath(), a.usbInterface, a.usbDevice}) {
        sendEvent(p, "remove");
        umockdev_testbed_remove_device(m_testbed, ("/sys" + p).constData());
    }
    for (const QByteArray &name : {a.byId, a.byPath, a.tty.toLatin1()})
        ::unlink((m_root + "/dev/" + name).constData());
    const int peer = ::ioctl(a.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (peer >= 0) {
        ::ioctl(peer, TIOCVHANGUP);
        ::close(peer);
    }
    // The line itself stays open until the testbed goes (which closes it):
    // a new pseudo-terminal must not take its number, which the testbed
    // still maps to the old node.
    a.plugged = false;
    log(QStringLiteral("adapter %1 (%2) unplugged").arg(a.k).arg(a.tty));
}

pid_t Testbed::spawn(const QList<QByteArray> &command)
{
    const QByteArray preload = PreloadList();
    QList<QByteArray> argv8 = command;
    std::vector<char *> argv;
    argv.reserve(argv8.size() + 1);
    for (QByteArray &a : argv8)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &m_watched, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive the testbed
        if (::getppid() != parent)
            ::_exit(125);
        ::setenv("LD_PRELOAD", preload.constData(), 1);
        ::setenv("UMOCKDEV_DIR", m_root.constData(), 1);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "quillmar-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    return child;
}

// Waits for the command, passing stop signals on and pulling adapters out
// and plugging them back in when their time comes.
int Testbed::supervise(pid_t child)
{
    std::size_t next = 0; // the next plug event
    const std::vector<PlugEvent> &events = m_options.plugEvents;
    for (;;) {
        timespec wait{3600, 0};
        if (next < events.size()) {
            using namespace std::chrono;
            const auto due = m_start + milliseconds(events[next].atMs);
            const auto left = std::max(nanoseconds(0), duration_cast<nanoseconds>(due - DeviceServer::Clock::now()));
            wait = {time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
        }
        const int sig = sigtimedwait(&m_watched, nullptr, &wait);
        int status = 0;
        if (sig == SIGCHLD) {
            if (::waitpid(child, &status, WNOHANG) == child)
                return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        } else if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            ::kill(child, sig);
        } else if (sig < 0 && errno == EAGAIN && next < events.size()) {
            const PlugEvent &e = events[next++];
            Adapter &a = *m_adapters[std::size_t(e.adapter)];
            if (e.plugIn && !a.plugged)
                plugIn(a);
            else if (!e.plugIn && a.plugged)
                unplug(a);
        }
    }
}

int Testbed::run(const QList<QByteArray> &command)
{
    // The signals we act on are taken synchronously in the supervision loop.
    sigemptyset(&m_watched);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&m_watched, s);
    sigprocmask(SIG_BLOCK, &m_watched, nullptr);

    for (auto &a : m_adapters)
        if (!plugIn(*a))
            return 125;
    return supervise(spawn(command));
}

} // namespace quillmar
