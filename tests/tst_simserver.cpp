// quillmar-sim in real time: several adapters in one testbed, and a reply
// writer that waits for a line nobody reads.
//
// Inside the testbed this program also runs as the tool (QUILLMAR_SIM_CHILD):
// "ports" lists what Qt and /dev/serial/by-id show, "probe PORT..." talks to
// each device directly.
#include "processrun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using processrun::ProcessRun;
using processrun::Run;

namespace {

const QString kSim = QStringLiteral(QUILLMAR_SIM);
const QString kSelf = QStringLiteral(QUILLMAR_SELF);
const QString kFlash = QStringLiteral(QUILLMAR_FLASH);
const char kChildVariable[] = "QUILLMAR_SIM_CHILD";

int OpenRaw(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Writes a request and reads its reply: whatever comes within `within`.
QByteArray Transact(int fd, const QByteArray &request, int within)
{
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
    return reply;
}

int ChildPorts()
{
    for (const QSerialPortInfo &i : QSerialPortInfo::availablePorts())
        std::printf("port %s %04x:%04x %s %s\n", qPrintable(i.portName()), i.vendorIdentifier(), i.productIdentifier(),
                    qPrintable(i.serialNumber()), qPrintable(i.description()));
    const QDir byId(QStringLiteral("/dev/serial/by-id"));
    for (const QString &name : byId.entryList(QDir::System | QDir::NoDotAndDotDot))
        std::printf("link %s %s\n", qPrintable(name), qPrintable(QFile::symLinkTarget(byId.filePath(name))));
    return 0;
}

// Boot request and status poll to each port, then parameters announcing k
// bytes for the k-th, so that each device's flash file has its own length.
int ChildProbe(const QStringList &ports)
{
    for (qsizetype k = 0; k < ports.size(); ++k) {
        const int fd = OpenRaw(QFile::encodeName(ports[k]));
        if (fd < 0)
            return 1;
        Transact(fd, QByteArray::fromHex("010001"), 100);
        const QByteArray status = Transact(fd, QByteArray::fromHex("010007"), 200);
        QByteArray params = QByteArray::fromHex("010002ffff0800c800");
        params += QByteArray::fromHex(QByteArray::number(qulonglong(k + 1), 16).rightJustified(8, '0'));
        Transact(fd, params, 100);
        std::printf("%s %s\n", qPrintable(QFileInfo(ports[k]).fileName()), status.toHex().constData());
        ::close(fd);
    }
    return 0;
}

ProcessRun RunSim(const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    return Run(kSim, args, 60000, env);
}

// User plus system CPU time of a process so far, in clock ticks.
long CpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return f.size() > 12 ? f[11].toLong() + f[12].toLong() : -1;
}

} // namespace

class tst_SimServer : public QObject
{
    Q_OBJECT

private slots:
    void commandLine_data();
    void commandLine();
    void adaptersInOneTestbed();
    void faultForOneAdapter();
    void replyWriterWaitsForTheLine();
    void twoSetupsAtOnce();
    void commandGetsBytes();
};

void tst_SimServer::commandLine_data()
{
    // Scripts tell a refusal by exit status 2 and the "quillmar-sim: " line.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outStart");
    QTest::addColumn<QString>("errStart");
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: quillmar-sim" << QString();
    QTest::newRow("version") << QStringList{"-V"} << 0 << "quillmar-sim 0." << QString();
    QTest::newRow("code 263") << QStringList{"--silent", "263", "--", "true"} << 2 << QString()
                              << "quillmar-sim: --silent: bad request selector '263'\nUsage: quillmar-sim";
    QTest::newRow("unknown option") << QStringList{"--frobnicate", "--", "true"} << 2 << QString()
                                    << "quillmar-sim: Unknown option 'frobnicate'.\nUsage:";
    QTest::newRow("no command") << QStringList{} << 2 << QString() << "quillmar-sim: give either --pty or";
    QTest::newRow("command's status") << QStringList{"--", "sh", "-c", "exit 3"} << 3 << QString() << QString();
}

void tst_SimServer::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, outStart);
    QFETCH(QString, errStart);
    const ProcessRun r = RunSim(args);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.out.value(0).startsWith(outStart), qPrintable(r.out.join(u'\n')));
    QVERIFY2(r.err.startsWith(errStart), qPrintable(r.err));
    if (errStart.isEmpty())
        QCOMPARE(r.err, QString());
}

void tst_SimServer::adaptersInOneTestbed()
{
    const ProcessRun r = RunSim({"--adapters", "3", "--tty", "ttyACM60", "--", kSelf, "ports"});
    QCOMPARE(r.exitCode, 0);
    const QString product = QStringLiteral("Simulated Zerlo adapter");
    QStringList expected;
    for (int k = 1; k <= 3; ++k)
        expected << QStringLiteral("port ttyACM%1 0483:5740 QUILLMAR-SIM-%2 %3").arg(59 + k).arg(k).arg(product);
    for (int k = 1; k <= 3; ++k)
        expected << QStringLiteral(
                        "link usb-STMicroelectronics_Simulated_Zerlo_adapter_QUILLMAR-SIM-%1-if00 "
                        "/dev/ttyACM%2")
                        .arg(k)
                        .arg(59 + k);
    QCOMPARE(r.out, expected);
}

void tst_SimServer::faultForOneAdapter()
{
    // Adapter 2 alone never boots; each adapter keeps its own flash file.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("flash.bin"));
    const ProcessRun r =
        RunSim({"--adapters", "3", "--tty", "ttyACM63", "--flash-out", out, "--only", "2", "--never-boot", "--", kSelf,
                "probe", "/dev/ttyACM63", "/dev/ttyACM64",
                "/dev/serial/by-id/usb-STMicroelectronics_Simulated_Zerlo_adapter_QUILLMAR-SIM-3-if00"});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, (QStringList{"ttyACM63 0010", "ttyACM64 0000",
                                 "usb-STMicroelectronics_Simulated_Zerlo_adapter_QUILLMAR-SIM-3-if00 0010"}));
    for (int k = 1; k <= 3; ++k) {
        QFile f(out + QStringLiteral(".ttyACM%1").arg(62 + k));
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
        QCOMPARE(f.readAll(), QByteArray(k, char(0xFF)));
    }
    QVERIFY(!QFile::exists(out));
}

void tst_SimServer::replyWriterWaitsForTheLine()
{
    // Every reply carries 4 KiB of garbage and nobody reads: the line is full
    // at once. The simulator must wait for it, not spin, and still stop.
    QProcess sim;
    sim.start(kSim, {"--pty", "--extra-bytes", "4096"});
    QVERIFY(sim.waitForReadyRead(10000));
    const QByteArray path = sim.readLine().trimmed();
    const int fd = OpenRaw(path);
    QVERIFY2(fd >= 0, path.constData());

    const long before = CpuTicks(sim.processId());
    QElapsedTimer clock;
    clock.start();
    const QByteArray request = QByteArray::fromHex("010007");
    while (clock.elapsed() < 1000) {
        [[maybe_unused]] auto n = ::write(fd, request.constData(), size_t(request.size()));
        QTest::qSleep(10);
    }
    const long used = CpuTicks(sim.processId()) - before;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    // Spinning costs the whole second; waiting, next to nothing.
    QVERIFY2(used >= 0 && used < ticksPerSecond / 4,
             qPrintable(QStringLiteral("%1 of %2 ticks in one second").arg(used).arg(ticksPerSecond)));

    clock.restart();
    ::kill(pid_t(sim.processId()), SIGTERM);
    // Well over the second it takes, for a loaded machine.
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    qInfo("%ld ticks; stopped %lld ms after SIGTERM", used, static_cast<long long>(clock.elapsed()));
    ::close(fd);
}

// Two setups started at once on one machine, both with the default names:
// the serial port's lock files are the machine's, so one takes the next free
// names, says so, and both tools flash.
void tst_SimServer::twoSetupsAtOnce()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray image(3000, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7 + 1);
    QFile f(dir.filePath("image.bin"));
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(image) == image.size());
    f.close();

    QProcess setups[2];
    for (int k = 0; k < 2; ++k)
        setups[k].start(kSim, {"--flash-out", dir.filePath(QStringLiteral("flash%1").arg(k)), "--", kFlash,
                               "--no-records", "--grace", "100", f.fileName()});
    QString moved;
    for (int k = 0; k < 2; ++k) {
        QVERIFY(setups[k].waitForFinished(120000));
        const QString err = QString::fromUtf8(setups[k].readAllStandardError());
        QVERIFY2(setups[k].exitCode() == 0, qPrintable(err));
        if (err.contains(QStringLiteral("instead")))
            moved = err;
        QFile flash(dir.filePath(QStringLiteral("flash%1").arg(k)));
        QVERIFY(flash.open(QIODevice::ReadOnly));
        QCOMPARE(flash.readAll(), image);
    }
    QVERIFY2(moved.startsWith(QStringLiteral("quillmar-sim: ttyACM0 is in use by")), qPrintable(moved));
}

// The command after "--" gets its arguments as the bytes given, whatever
// the locale makes of them.
void tst_SimServer::commandGetsBytes()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray name = QByteArray("img\xff.bin");
    // Made by its bytes: a QString cannot hold the name.
    const int fd =
        ::open((QFile::encodeName(dir.path()) + '/' + name).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(QStringLiteral("/bin/sh"), {"-c", "exec \"$0\" --tty ttyACM200 -- ls \"$(printf 'img\\377.bin')\"", kSim});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardOutput(), name + '\n');
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kChildVariable) && argc > 1) {
        QCoreApplication app(argc, argv);
        const QStringList args = app.arguments().mid(1);
        if (args.first() == u"ports")
            return ChildPorts();
        if (args.first() == u"probe")
            return ChildProbe(args.mid(1));
        return 2;
    }
    QCoreApplication app(argc, argv);
    tst_SimServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_simserver.moc"
