// quillmar-sim's adapters and boards coming and going, in real time: what a
// tool watching udev sees, the links it finds, the flash each board keeps.
//
// Inside the testbed this program also runs as the tool (QUILLMAR_SIM_CHILD):
// "watch N" prints the first N udev events, then the links and what each
// by-path link's device answers; "boards N" waits for N boards in turn.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <libudev.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

const QString kSim = QStringLiteral(QUILLMAR_SIM);
const QString kSelf = QStringLiteral(QUILLMAR_SELF);
const char kChildVariable[] = "QUILLMAR_SIM_CHILD";
const QByteArray kGetStatus = QByteArray::fromHex("010007");

// Writes a request and returns whatever comes back within `within` ms.
QByteArray Transact(const QByteArray &port, const QByteArray &request, int within = 100)
{
    const int fd = ::open(port.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open";
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    [[maybe_unused]] auto n = ::write(fd, request.constData(), size_t(request.size()));
    QByteArray reply;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, within) > 0) {
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        reply.append(buffer, got);
        within = 20; // the rest of a reply follows at once
    }
    ::close(fd);
    return reply;
}

void PrintLinks(const char *dir)
{
    const QDir links(QString::fromLatin1(dir));
    for (const QString &name : links.entryList(QDir::System | QDir::NoDotAndDotDot))
        std::printf("link %s %s\n", qPrintable(name), qPrintable(QFile::symLinkTarget(links.filePath(name))));
}

// The first `count` events as libudev's monitor delivers them (within 15 s),
// then the links, then a status request through each by-path link.
int ChildWatch(int count)
{
    udev *u = udev_new();
    udev_monitor *monitor = udev_monitor_new_from_netlink(u, "udev");
    if (!monitor || udev_monitor_enable_receiving(monitor) != 0)
        return 1;
    std::printf("watching\n");
    std::fflush(stdout);
    pollfd p{udev_monitor_get_fd(monitor), POLLIN, 0};
    QElapsedTimer clock;
    clock.start();
    for (int seen = 0; seen < count && clock.elapsed() < 15000;) {
        if (::poll(&p, 1, 200) <= 0)
            continue;
        udev_device *d = udev_monitor_receive_device(monitor);
        if (!d)
            continue;
        const char *idPath = udev_device_get_property_value(d, "ID_PATH");
        std::printf("%s %s %s %s\n", udev_device_get_action(d), udev_device_get_subsystem(d),
                    udev_device_get_sysname(d), idPath ? idPath : "-");
        udev_device_unref(d);
        ++seen;
    }
    udev_monitor_unref(monitor);
    udev_unref(u);
    PrintLinks("/dev/serial/by-path");
    PrintLinks("/dev/serial/by-id");
    const QDir byPath(QStringLiteral("/dev/serial/by-path"));
    for (const QString &name : byPath.entryList(QDir::System | QDir::NoDotAndDotDot))
        std::printf("answer %s %s\n", qPrintable(name),
                    Transact(QFile::encodeName(byPath.filePath(name)), kGetStatus).toHex().constData());
    return 0;
}

// For each of `count` boards: waits for one in its boot loader, announces k
// bytes to the k-th and asks for its check, then waits for it to go.
int ChildBoards(int count)
{
    const QByteArray port = "/dev/ttyACM104";
    QElapsedTimer clock;
    clock.start();
    for (int k = 1; k <= count; ++k) {
        QByteArray status;
        while ((status.size() < 2 || !(status[1] & 0x10)) && clock.elapsed() < 20000)
            status = Transact(port, kGetStatus);
        QByteArray params = QByteArray::fromHex("010002ffff0800c800");
        params += QByteArray::fromHex(QByteArray::number(k, 16).rightJustified(8, '0'));
        Transact(port, params);
        Transact(port, QByteArray::fromHex("010008"));
        std::printf("board %d %s\n", k, status.toHex().constData());
        std::fflush(stdout);
        while (!Transact(port, kGetStatus).isEmpty() && clock.elapsed() < 20000)
            QThread::msleep(20);
    }
    return 0;
}

struct Run
{
    int exitCode = -1;
    QStringList out;
    QString err;
};

Run RunSim(const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.start(kSim, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    Run r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace

class tst_SimHotplug : public QObject
{
    Q_OBJECT

private slots:
    void unplugAndReplug();
    void boardsInTurn();
};

void tst_SimHotplug::unplugAndReplug()
{
    // Adapter 2 goes and comes back into the same socket: the monitor sees
    // the kernel's order (children first out, parents first in), the
    // replugged tty takes the next name, and both links lead to it.
    const Run r = RunSim({"--adapters", "2", "--tty", "ttyACM100", "--unplug", "2:1500", "--replug", "2:2500", "-v",
                          "--", kSelf, "watch", "6"});
    QCOMPARE(r.exitCode, 0);
    const QString socket1 = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0");
    const QString socket2 = QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0");
    const QString byId = QStringLiteral("usb-STMicroelectronics_Simulated_Zerlo_adapter_QUILLMAR-SIM-%1-if00");
    const QStringList expected{
        "watching",
        "remove tty ttyACM101 " + socket2,
        "remove usb 1-2:1.0 -",
        "remove usb 1-2 -",
        "add usb 1-2 -",
        "add usb 1-2:1.0 -",
        "add tty ttyACM102 " + socket2,
        "link " + socket1 + " /dev/ttyACM100",
        "link " + socket2 + " /dev/ttyACM102",
        "link " + byId.arg(1) + " /dev/ttyACM100",
        "link " + byId.arg(2) + " /dev/ttyACM102",
        "answer " + socket1 + " 0000",
        "answer " + socket2 + " 0000",
    };
    QVERIFY2(r.out == expected, qPrintable(r.out.join(u'\n') + u'\n' + r.err));
    QVERIFY2(r.err.contains(QStringLiteral("adapter 2 plugged in as ttyACM102")), qPrintable(r.err));
}

void tst_SimHotplug::boardsInTurn()
{
    // Each board arrives in its boot loader, leaves after its verdict and
    // leaves its own flash file; no third board comes.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("flash"));
    const Run r =
        RunSim({"--tty", "ttyACM104", "--boards", "2:300:300", "--flash-out", out, "--", kSelf, "boards", "2"});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, (QStringList{"board 1 0010", "board 2 0010"}));
    for (int k = 1; k <= 2; ++k) {
        QFile f(out + QStringLiteral(".ttyACM104.%1").arg(k));
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
        QCOMPARE(f.readAll(), QByteArray(k, char(0xFF)));
    }
    QVERIFY(!QFile::exists(out + QStringLiteral(".ttyACM104.3")));
    QVERIFY(!QFile::exists(out));
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kChildVariable) && argc > 2) {
        const QByteArray mode = argv[1];
        const int count = QByteArray(argv[2]).toInt();
        const int status = mode == "watch" ? ChildWatch(count) : mode == "boards" ? ChildBoards(count) : 2;
        std::fflush(stdout);
        return status;
    }
    QCoreApplication app(argc, argv);
    tst_SimHotplug test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_simhotplug.moc"
