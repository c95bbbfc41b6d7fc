/*
 * Tests finding, opening, diagnosing and using a serial port, with pseudo-terminals in the
 * adapter's place, apart from one test that needs a simulated test bed. initTestCase builds a
 * temporary tree of links, process directories and udev records around one shared pseudo-terminal,
 * and the path, diagnosis and ModemManager tests look names up in that tree. Summary turns a
 * diagnosis into one line of text, so that a table row can compare it whole. Tests that move bytes
 * or check line settings open pseudo-terminals of their own. The shared one has to be free again
 * when a test ends, since later rows open it or expect to find it free.
 */
#include "discovery.h"
#include "modemmanagercheck.h"
#include "portdiagnosis.h"
#include "portpath.h"
#include "serialport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace quillmar;

namespace {

// The controlling side of a fresh pseudo-terminal, standing in for the adapter.
class Pty
{
public:
    Pty()
    {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The other side can be opened by name only after grantpt and unlockpt. If a step fails
        // the name stays empty, which initTestCase checks for the shared terminal.
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0)
            m_name = QString::fromLocal8Bit(::ptsname(m_master));
    }
    ~Pty()
    {
        // Closing this side hangs up the other one, so a Pty has to outlive the ports opened on
        // it.
        if (m_master >= 0)
            ::close(m_master);
    }
    // Empty when the constructor failed, otherwise a path under /dev/. lockFileName relies on that
    // prefix, cutting five characters and turning slashes into underscores: /dev/pts/3 gives
    // LCK..pts_3.
    QString name() const { return m_name; }
    // What Qt calls the lock file of a port opened by this name.
    QString lockFileName() const { return "LCK.." + m_name.mid(5).replace('/', '_'); }
    // A failed QVERIFY in here marks the test as failed but returns only from send; the calling
    // test runs on.
    void send(const QByteArray &bytes) const { QVERIFY(write(bytes)); }
    // As send, for another thread, where a test macro cannot fail the test.
    bool write(const QByteArray &bytes) const
    {
        // A short write counts as a failure too, so true means that the whole of bytes was taken.
        const bool all = ::write(m_master, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
        ::tcdrain(m_master);
        return all;
    }
    // Takes what has arrived, at most 256 bytes, and gives an empty array when there is nothing.
    // It never waits, so callers poll it; the descriptor stays non-blocking afterwards.
    QByteArray receive() const
    {
        char buf[256];
        ::fcntl(m_master, F_SETFL, O_NONBLOCK);
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        return n > 0 ? QByteArray(buf, n) : QByteArray();
    }
    // On Linux, asking the controlling side for its settings gives those of the other side, which
    // is how a test sees what SerialPort::Configure has set. They are all zero if the call fails.
    termios settings() const
    {
        termios t{};
        ::tcgetattr(m_master, &t);
        return t;
    }

private:
    int m_master = -1;
    QString m_name;
};

// Creates the missing parent directories and replaces an existing file. A failure ends the whole
// test program through qFatal, so callers have no result to check.
void WriteFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A link as given, relative targets kept relative.
bool SymlinkTo(const QString &target, const QString &link)
{
    // The target need not exist when the link is made, which is what allows two links to point at
    // each other.
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

using Kind = PortProblem::Kind;

// A problem in one line, so that a table row can say what it expects and a
// failure shows every field: "kind port [device] [pid process] [here] [errno]".
QString Summary(const std::optional<PortProblem> &problem)
{
    // No problem gives "none", the word the table rows use for a port that is fine.
    if (!problem)
        return QStringLiteral("none");
    // Indexed by the numeric value of the kind, so the names must stay in the order of
    // PortProblem::Kind. A kind added there needs its name here at the same place, or the rows
    // compare wrong words or read past the end.
    static const char *const kinds[] = {"missing",       "detached", "link-loop",     "not-serial",
                                        "no-permission", "in-use",   "modem-manager", "system-error"};
    // Kind and port are always present; the parts after them appear only when set, in this fixed
    // order. A port held by process 4242 through a link reads "in-use LINK device=DEV pid=4242".
    QStringList parts{kinds[int(problem->kind)], problem->port};
    if (!problem->device.isEmpty())
        parts << "device=" + problem->device;
    if (problem->pid)
        parts << QString("pid=%1").arg(*problem->pid);
    if (!problem->process.isEmpty())
        parts << "process=" + problem->process;
    if (problem->heldHere)
        parts << "here";
    if (problem->error != 0)
        parts << QString("errno=%1").arg(problem->error);
    return parts.join(' ');
}

// Another process that holds a port the way a second quillmar does: an open
// description with an exclusive flock, until it is let go.
class Holder
{
public:
    // Returns only after the child has reported through the ready pipe, so held() is settled and a
    // test needs no delay. The release pipe works the other way: closing its write end tells the
    // child to exit.
    explicit Holder(const QString &path)
    {
        int ready[2], release[2];
        // On this early return there is no child: held() is false and the destructor has nothing
        // to close or wait for.
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        // Encoded before the fork because the conversion allocates memory, which the child must
        // not do.
        const QByteArray file = QFile::encodeName(path);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only system calls from here: the child of a Qt process.
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(file.constData(), O_RDWR | O_NOCTTY);
            // LOCK_NB makes a port that is already locked report '0' at once instead of leaving
            // both processes waiting.
            const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            if (::write(ready[1], &held, 1) != 1)
                ::_exit(2);
            char byte;
            // Nothing is ever written to this pipe. The read returns 0 when the parent closes its
            // write end, and only because the child has closed its own copy of that end; with the
            // copy open the child would wait for itself.
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char held = '0';
        // The parent closed its write end of this pipe first, so a child that dies before
        // reporting gives end of file, and held stays false, rather than a read that hangs.
        m_held = ::read(ready[0], &held, 1) == 1 && held == '1';
        ::close(ready[0]);
    }
    ~Holder()
    {
        // The order matters: closing the pipe lets the child leave its loop, and waitpid then
        // waits until it is gone. The lock has been released by the time the destructor returns.
        if (m_release >= 0)
            ::close(m_release);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    bool held() const { return m_held; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_held = false;
};

// A port opened on a fresh pseudo-terminal and set up as the tool sets it up.
struct Line
{
    Line()
    {
        // A failed open leaves the port closed and unconfigured without a message, so tests using
        // a Line check port.isOpen() first.
        if (port.Open(pty.name()))
            port.Configure(300);
    }
    // Declared before port so that it is destroyed after it: the port closes while the controlling
    // side still exists.
    Pty pty;
    SerialPort port;
};

} // namespace

// Qt Test runs the private slots in the order declared, after initTestCase, and calls a test once
// for each row that the function of the same name ending in _data has added. The directory and the
// terminal below are shared by all of them.
class tst_Link : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void openIsExclusive();
    void openIsExclusivePerDevice_data();
    void openIsExclusivePerDevice();
    void portHeldByAnotherProcess();
    void resolvePortPath_data();
    void resolvePortPath();
    void findLinkTo();
    void diagnose_data();
    void diagnose();
    void modemManagerCheck_data();
    void modemManagerCheck();
    void configureSetsLineFormat();
    void readWaitsForTheFirstByteOnly();
    void readReturnsWhatIsWaiting();
    void purgeDropsUnreadInput();
    void writeReachesTheOtherSide();
    void failuresAreResults();
    void pickAdapter_data();
    void pickAdapter();
    void searchWithoutAdapterKeepsName();
    void adaptersInTestBed();

private:
    QString path(const QString &relative) const { return m_dir.filePath(relative); }

    // Removed with its content when the test object is destroyed.
    QTemporaryDir m_dir;
    // The device that the links in m_dir lead to. It stays open for the life of the test object,
    // so its name remains valid in every table.
    Pty m_pty;
};

// When a check in here fails, Qt Test does not run the other tests, so they can take the whole
// tree for granted.
void tst_Link::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(!m_pty.name().isEmpty());
    // Two names of one device, as udev makes them: by-id and by-path links.
    QDir().mkpath(path("serial/by-id"));
    QDir().mkpath(path("serial/by-path"));
    QVERIFY(QFile::link(m_pty.name(), path("serial/by-id/usb-adapter-if00")));
    // A relative target is resolved from the directory of the link, here serial/by-path, so this
    // is a link to a link that reaches the device in two steps.
    QVERIFY(SymlinkTo("../by-id/usb-adapter-if00", path("serial/by-path/pci-usb-0:1:1.0")));
    // The target is never created: this is the link that an adapter leaves behind when it is gone
    // but its name is not.
    QVERIFY(QFile::link(path("gone"), path("serial/by-id/usb-unplugged-if00")));
    // A linked directory, where ".." after it means its real parent.
    QVERIFY(QDir().mkpath(path("elsewhere/deeper")));
    QVERIFY(SymlinkTo(path("elsewhere/deeper"), path("devices")));
    QVERIFY(SymlinkTo("../../serial/by-id", path("elsewhere/deeper/by-id")));
    // Reached as devices/../adapter. Following the link first leads to elsewhere/deeper, whose
    // parent holds this name; shortening the text to "adapter" would name something that does not
    // exist.
    QVERIFY(SymlinkTo(m_pty.name(), path("elsewhere/adapter")));
    QVERIFY(SymlinkTo("loop-b", path("loop-a")));
    QVERIFY(SymlinkTo("loop-a", path("loop-b")));
    QVERIFY(QDir().mkpath(path("adir")));
    WriteFile(path("afile"), "not a tty");

    // Stand-ins for /proc: one where ModemManager runs, one where it does not.
    WriteFile(path("proc/4242/comm"), "minicom\n");
    WriteFile(path("proc/77/comm"), "ModemManager\n");
    WriteFile(path("proc-quiet/4242/comm"), "minicom\n");
    WriteFile(path("proc-quiet/78/comm"), "bash\n");
    // And one where a program has the pty open without any lock.
    WriteFile(path("proc-fds/4244/comm"), "screen\n");
    // Entries in a process's fd directory are links to what it has open. Descriptor 5 leads to the
    // terminal, while descriptor 0 leads elsewhere and must not be taken for it.
    QVERIFY(QDir().mkpath(path("proc-fds/4244/fd")));
    QVERIFY(SymlinkTo("/dev/null", path("proc-fds/4244/fd/0")));
    QVERIFY(SymlinkTo(m_pty.name(), path("proc-fds/4244/fd/5")));

    // udev's records of the pty, as udev would keep them for the adapter.
    struct stat st
    {
    };
    // The record files are named by device number, not by path, so the number is read from the
    // terminal that exists in this run.
    QCOMPARE(::stat(QFile::encodeName(m_pty.name()).constData(), &st), 0);
    // A character device with major 136 and minor 3 gives "c136:3".
    const QString record = QString("c%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev));
    WriteFile(path("udev-ignored/" + record), "I:1234\nE:ID_MM_DEVICE_IGNORE=1\nG:uaccess\n");
    WriteFile(path("udev-portignored/" + record), "E:ID_MM_PORT_IGNORE=1\n");
    // The property is present but 0, and the rows using this record expect a warning: its value
    // counts, not its presence.
    WriteFile(path("udev-plain/" + record), "I:1234\nE:ID_MM_DEVICE_IGNORE=0\n");
    // An empty directory, for a device that udev has no record of.
    QVERIFY(QDir().mkpath(path("udev-none")));
}

void tst_Link::openIsExclusive()
{
    Pty pty;
    SerialPort first, second;
    QVERIFY(first.Open(pty.name()));
    // The refused port must also stay closed, and must be usable again: the same object opens the
    // device once the first has let go.
    QVERIFY(!second.Open(pty.name()));
    QVERIFY(!second.isOpen());
    QVERIFY(first.Close());
    QVERIFY(second.Open(pty.name()));
}

// Pairs of names that lead to the one shared device, so that a lock tied to the name instead of
// the device would let the second open through.
void tst_Link::openIsExclusivePerDevice_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    const QString device = m_pty.name();
    const QString byId = path("serial/by-id/usb-adapter-if00");
    const QString byPath = path("serial/by-path/pci-usb-0:1:1.0");
    QTest::newRow("device, then by-id link") << device << byId;
    QTest::newRow("by-id link, then device") << byId << device;
    QTest::newRow("by-id link, then by-path link") << byId << byPath;
    QTest::newRow("by-path link twice") << byPath << byPath;
}

void tst_Link::openIsExclusivePerDevice()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    SerialPort a, b;
    QVERIFY(a.Open(first));
    QVERIFY(!b.Open(second));
    QVERIFY(!b.isOpen());
    const auto problem = DiagnosePort(second);
    QVERIFY(problem);
    QCOMPARE(problem->kind, Kind::InUse);
    // Both ports belong to this process, so the holder found is the test itself.
    QVERIFY(problem->heldHere);
    // The lock file is the device's whatever the name, and goes with the port.
    QVERIFY(QFile::exists("/var/lock/" + m_pty.lockFileName()));
    QVERIFY(a.Close());
    // A lock file left behind here would outlast the port that made it.
    QVERIFY(!QFile::exists("/var/lock/" + m_pty.lockFileName()));
    QVERIFY(b.Open(second));
}

void tst_Link::portHeldByAnotherProcess()
{
    const QString byId = path("serial/by-id/usb-adapter-if00");
    SerialPort port;
    {
        // A flock binds per open description, so a second open in one process
        // is refused by it as well.
        const int fd = ::open(QFile::encodeName(byId).constData(), O_RDWR | O_NOCTTY);
        // The descriptor has to be closed at the end of this block, or its lock would also keep
        // out the Holder below.
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        QVERIFY(!port.Open(m_pty.name()));
        // The pid is this process's own, which is reported as "here" and without a process name.
        QCOMPARE(Summary(DiagnosePort(m_pty.name())),
                 QString("in-use %1 pid=%2 here").arg(m_pty.name()).arg(::getpid()));
        ::close(fd);
    }
    {
        // No lock file and, for root, no TIOCEXCL: only the flock tells.
        Holder other(byId);
        // Without this check a child that failed to get the lock would show up as a puzzling
        // success of the opens below.
        QVERIFY(other.held());
        QVERIFY(!port.Open(m_pty.name()));
        QVERIFY(!port.Open(byId));
        // The child was forked and never ran another program, so it still carries the name of this
        // test program. Renaming the executable changes the expected text.
        const QString by = QString(" pid=%1 process=tst_link").arg(other.pid());
        QCOMPARE(Summary(DiagnosePort(m_pty.name())), "in-use " + m_pty.name() + by);
        // Asked by link, the diagnosis keeps the name as given and adds the device; asked by the
        // device itself, it leaves that part out.
        QCOMPARE(Summary(DiagnosePort(byId)), QString("in-use %1 device=%2").arg(byId, m_pty.name()) + by);
    }
    // The Holder was destroyed at the end of the block and has waited for its child, so the lock
    // is certain to be gone.
    QVERIFY(port.Open(byId));
}

// An empty device in a row means that the name leads to nothing.
void tst_Link::resolvePortPath_data()
{
    QTest::addColumn<QString>("nameOrPath");
    QTest::addColumn<QString>("device");
    QTest::newRow("device") << m_pty.name() << m_pty.name();
    QTest::newRow("by-id link") << path("serial/by-id/usb-adapter-if00") << m_pty.name();
    QTest::newRow("relative link to a link") << path("serial/by-path/pci-usb-0:1:1.0") << m_pty.name();
    QTest::newRow("through a linked directory") << path("devices/by-id/usb-adapter-if00") << m_pty.name();
    QTest::newRow("dot-dot after a linked directory") << path("devices/../adapter") << m_pty.name();
    QTest::newRow("dot-dot and dot") << path("serial/./by-path/../by-id/usb-adapter-if00") << m_pty.name();
    QTest::newRow("link loop") << path("loop-a") << "";
    QTest::newRow("link to nothing") << path("serial/by-id/usb-unplugged-if00") << "";
    QTest::newRow("missing path") << path("nothing") << "";
    // A name without a slash is looked up under /dev.
    QTest::newRow("bare name") << "null"
                               << "/dev/null";
    QTest::newRow("bare missing name") << "quillmar-no-such-tty"
                                       << "";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_Link::resolvePortPath()
{
    QFETCH(QString, nameOrPath);
    QFETCH(QString, device);
    QCOMPARE(ResolvePortPath(nameOrPath), device);
}

// The result is the full path of the link, not the device. Besides the adapter's link the
// directory holds one that leads nowhere, which must not be returned for any device asked for
// here.
void tst_Link::findLinkTo()
{
    const QString byId = path("serial/by-id");
    QCOMPARE(FindLinkTo(byId, m_pty.name()), path("serial/by-id/usb-adapter-if00"));
    QCOMPARE(FindLinkTo(byId, "/dev/null"), QString());
    // An empty device must not match the link whose target is missing.
    QCOMPARE(FindLinkTo(byId, QString()), QString());
    QCOMPARE(FindLinkTo(path("nothing"), m_pty.name()), QString());
}

// Each row gives a port, an optional lock file with its content, an errno to inject (0 for none),
// the process directory to use and the expected Summary.
void tst_Link::diagnose_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("lockFile");
    QTest::addColumn<QByteArray>("lockContent");
    QTest::addColumn<int>("openError");
    QTest::addColumn<QString>("proc");
    QTest::addColumn<QString>("problem");
    const QString pty = m_pty.name();
    const QString byId = path("serial/by-id/usb-adapter-if00");
    const QString viaLink = " device=" + pty;
    const QString lock = m_pty.lockFileName();
    // A path outside /dev is turned into a lock file name whole, leading slash included: /tmp/x
    // gives LCK.._tmp_x.
    const QString linkLock = "LCK.." + QString(byId).replace('/', '_');

    QTest::newRow("missing device") << path("nothing") << "" << QByteArray() << 0 << "proc"
                                    << "missing " + path("nothing");
    QTest::newRow("missing bare name") << "quillmar-no-such-tty"
                                       << "" << QByteArray() << 0 << "proc"
                                       << "missing /dev/quillmar-no-such-tty";
    // The device shown is the target of the link, although nothing exists there.
    QTest::newRow("link left by an unplugged adapter")
        << path("serial/by-id/usb-unplugged-if00") << "" << QByteArray() << 0 << "proc"
        << "missing " + path("serial/by-id/usb-unplugged-if00") + " device=" + path("gone");
    QTest::newRow("link loop") << path("loop-a") << "" << QByteArray() << 0 << "proc"
                               << "link-loop " + path("loop-a");
    QTest::newRow("directory") << path("adir") << "" << QByteArray() << 0 << "proc"
                               << "not-serial " + path("adir");
    QTest::newRow("regular file") << path("afile") << "" << QByteArray() << 0 << "proc"
                                  << "not-serial " + path("afile");
    // Character devices that open fine and are no terminal.
    QTest::newRow("/dev/null") << "/dev/null"
                               << "" << QByteArray() << 0 << "proc"
                               << "not-serial /dev/null";
    QTest::newRow("zero, bare name") << "zero"
                                     << "" << QByteArray() << 0 << "proc"
                                     << "not-serial /dev/zero";
    QTest::newRow("free port") << pty << "" << QByteArray() << 0 << "proc"
                               << "none";
    QTest::newRow("free port by link") << byId << "" << QByteArray() << 0 << "proc"
                                       << "none";
    // The errno is injected, so the row gives the same result for root, whom permissions would not
    // stop.
    QTest::newRow("no permission") << pty << "" << QByteArray() << EACCES << "proc"
                                   << "no-permission " + pty;
    QTest::newRow("no permission by link") << byId << "" << QByteArray() << EPERM << "proc"
                                           << "no-permission " + byId + viaLink;
    // The padded number has to be read as 4242, which is the process whose comm file in proc says
    // minicom.
    QTest::newRow("lock file, UUCP style") << pty << lock << QByteArray("      4242\n") << 0 << "proc"
                                           << "in-use " + pty + " pid=4242 process=minicom";
    QTest::newRow("Qt lock file of a link name")
        << byId << linkLock << QByteArray("4242\nquillmar\nhost\n") << 0 << "proc"
        << "in-use " + byId + viaLink + " pid=4242 process=minicom";
    // There is no 4243 in proc, so the lock is stale and must not block the port.
    QTest::newRow("lock file of a dead process") << pty << lock << QByteArray("4243\n") << 0 << "proc"
                                                 << "none";
    QTest::newRow("lock file without a pid") << pty << lock << QByteArray("locked\n") << 0 << "proc"
                                             << "none";
    // The errno alone proves that the port is in use; nothing in this process directory tells by
    // whom, so no pid is given.
    QTest::newRow("exclusive, holder unknown") << pty << "" << QByteArray() << EBUSY << "proc"
                                               << "in-use " + pty;
    // The same errno with the other directory: the holder is found through its link fd/5 to the
    // terminal.
    QTest::newRow("exclusive, holder has it open") << pty << "" << QByteArray() << EBUSY << "proc-fds"
                                                   << "in-use " + pty + " pid=4244 process=screen";
    QTest::newRow("node without its adapter") << pty << "" << QByteArray() << ENXIO << "proc"
                                              << "detached " + pty;
    QTest::newRow("node without its adapter, by link") << byId << "" << QByteArray() << ENODEV << "proc"
                                                       << "detached " + byId + viaLink;
    // Only an errno without a kind of its own is shown as a number.
    QTest::newRow("other failure") << pty << "" << QByteArray() << EIO << "proc"
                                   << QString("system-error %1 errno=%2").arg(pty).arg(EIO);
}

void tst_Link::diagnose()
{
    QFETCH(QString, port);
    QFETCH(QString, lockFile);
    QFETCH(QByteArray, lockContent);
    QFETCH(int, openError);
    QFETCH(QString, proc);
    QFETCH(QString, problem);
    // A new directory for each row, so a lock file from one row cannot turn up in the next, and
    // the system's own lock files play no part.
    QTemporaryDir locks;
    QVERIFY(locks.isValid());
    if (!lockFile.isEmpty())
        WriteFile(locks.filePath(lockFile), lockContent);
    PortDiagnosis diagnosis;
    diagnosis.setProcDirectory(path(proc));
    diagnosis.setLockDirectories({locks.path()});
    diagnosis.setOpenError(openError);
    QCOMPARE(Summary(diagnosis.diagnose(port)), problem);
}

// A warning needs both a running ModemManager and a port that udev's record does not mark as
// ignored; the rows vary one or the other.
void tst_Link::modemManagerCheck_data()
{
    QTest::addColumn<QString>("proc");
    QTest::addColumn<QString>("udev");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("problem");
    const QString pty = m_pty.name();
    const QString byId = path("serial/by-id/usb-adapter-if00");
    const QString warned = "modem-manager " + pty;
    QTest::newRow("ModemManager not running") << "proc-quiet"
                                              << "udev-plain" << pty << "none";
    QTest::newRow("port not marked") << "proc"
                                     << "udev-plain" << pty << warned;
    QTest::newRow("port not marked, by link") << "proc"
                                              << "udev-plain" << byId << "modem-manager " + byId + " device=" + pty;
    QTest::newRow("no udev record") << "proc"
                                    << "udev-none" << pty << warned;
    QTest::newRow("port marked") << "proc"
                                 << "udev-ignored" << pty << "none";
    QTest::newRow("port marked, by link") << "proc"
                                          << "udev-ignored" << byId << "none";
    QTest::newRow("port marked by the port property") << "proc"
                                                      << "udev-portignored" << pty << "none";
    // The record directory marks the terminal, but a missing port has no device number to find a
    // record by, so the warning stays.
    QTest::newRow("missing port") << "proc"
                                  << "udev-ignored" << path("nothing") << "modem-manager " + path("nothing");
}

void tst_Link::modemManagerCheck()
{
    QFETCH(QString, proc);
    QFETCH(QString, udev);
    QFETCH(QString, port);
    QFETCH(QString, problem);
    ModemManagerCheck check;
    check.setProcDirectory(path(proc));
    check.setUdevDataDirectory(path(udev));
    QCOMPARE(Summary(check.check(port)), problem);
}

void tst_Link::configureSetsLineFormat()
{
    Pty pty;
    SerialPort port;
    QVERIFY(port.Open(pty.name()));
    QVERIFY(port.Configure(300));
    // A pty keeps the line settings (not the speed), so the other side can read them.
    const termios t = pty.settings();
    // The character size is a field of several bits, so it is masked and compared whole; testing
    // for a set bit would not tell the sizes apart.
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    // No parity, one stop bit and no hardware flow control.
    QCOMPARE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    // With software flow control on, the bytes 0x11 and 0x13 would be taken as signals and binary
    // data would be damaged.
    QCOMPARE(t.c_iflag & (IXON | IXOFF | IXANY), tcflag_t(0));
    // In canonical mode a read would wait for a line end, and with echo on the adapter would get
    // its own bytes back.
    QCOMPARE(t.c_lflag & (ICANON | ECHO), tcflag_t(0));
}

void tst_Link::readWaitsForTheFirstByteOnly()
{
    Line line;
    QVERIFY(line.port.isOpen());
    auto &port = line.port;
    quint8 buf[10] = {};

    // Nothing waiting: no bytes, once the short wait has passed.
    port.setReadTimeout(std::chrono::milliseconds(10));
    QCOMPARE(port.Read(buf, sizeof buf), 0u);

    // A long wait and a byte that comes 300 ms into it: the read returns with
    // that byte as it arrives, neither empty before it (a read that does not
    // wait) nor only at the end of the wait (a fixed delay, then a read).
    port.setReadTimeout(std::chrono::seconds(30));
    // Written by the sender thread and read only after join, so it needs no lock.
    bool sent = false;
    // The pty by name: Clang 14 cannot capture a structured binding.
    Pty &other = line.pty;
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sent = other.write("\x5a");
    });
    QElapsedTimer timer;
    timer.start();
    const quint32 got = port.Read(buf, sizeof buf);
    const qint64 took = timer.elapsed();
    // Joined before the next check: a failing QVERIFY returns at once, and destroying a thread
    // that is still joinable ends the program.
    sender.join();
    QVERIFY(sent);
    // A read that does not wait shows up here as 0; one that sits out its whole wait returns the
    // byte but fails the limit on the time below.
    QCOMPARE(got, 1u);
    QCOMPARE(buf[0], quint8(0x5a));
    qInfo("the byte came after 300 ms; the read returned after %lld ms", static_cast<long long>(took));
    // Far from either end, for a loaded machine.
    QVERIFY2(took < 15000, qPrintable(QString::number(took)));
}

void tst_Link::readReturnsWhatIsWaiting()
{
    Line line;
    QVERIFY(line.port.isOpen());
    auto &[pty, port] = line;
    pty.send("\x01\x02\x03\x04");
    // Gives the bytes time to reach the other side, since the read promises only what is waiting
    // when it is called.
    QTest::qWait(20);
    quint8 buf[10] = {};
    QCOMPARE(port.Read(buf, 10), 4u);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), 4), QByteArray("\x01\x02\x03\x04"));

    // More waiting than asked for: the rest stays for the next read.
    pty.send(QByteArray(15, 'z'));
    QTest::qWait(20);
    // Of 15 bytes the first read takes the 10 asked for and the second returns the remaining 5
    // without waiting for more.
    QCOMPARE(port.Read(buf, 10), 10u);
    QCOMPARE(port.Read(buf, 10), 5u);
}

void tst_Link::purgeDropsUnreadInput()
{
    Line line;
    QVERIFY(line.port.isOpen());
    auto &[pty, port] = line;
    pty.send("stale");
    QTest::qWait(20);
    quint8 buf[10];
    QVERIFY(port.Purge());
    // Nothing may be left of "stale"; the read below would otherwise see its five bytes ahead of
    // the three of "new".
    QCOMPARE(port.Read(buf, 10), 0u);
    pty.send("new");
    QTest::qWait(20);
    QCOMPARE(port.Read(buf, 10), 3u);
}

void tst_Link::writeReachesTheOtherSide()
{
    Line line;
    QVERIFY(line.port.isOpen());
    auto &[pty, port] = line;
    const quint8 frame[3] = {0x01, 0x00, 0x07};
    QCOMPARE(port.Write(frame, 3), 3u);
    QByteArray received;
    // The macro evaluates its expression repeatedly, so each try appends what has arrived since
    // the last. Evaluating it again once it holds adds nothing, because receive returns an empty
    // array when nothing waits.
    QTRY_VERIFY((received += pty.receive()).size() >= 3);
    // The length is given because the frame contains a zero byte, at which a plain string literal
    // would end.
    QCOMPARE(received, QByteArray("\x01\x00\x07", 3));
}

// On a port that never opened, each call reports failure by false or a count of 0, Close included,
// and none throws or crashes.
void tst_Link::failuresAreResults()
{
    SerialPort port;
    quint8 buf[4] = {};
    QVERIFY(!port.Open("/dev/quillmar-no-such-port"));
    QVERIFY(!port.Configure(300));
    QVERIFY(!port.Purge());
    QCOMPARE(port.Write(buf, 4), 0u);
    QCOMPARE(port.Read(buf, 4), 0u);
    QVERIFY(!port.Close());
}

// Vendor and product must both match, and the first match in list order wins. An empty picked
// means that no port qualifies.
void tst_Link::pickAdapter_data()
{
    QTest::addColumn<QList<PortCandidate>>("ports");
    QTest::addColumn<QString>("picked");
    const PortCandidate adapter{"ttyACM0", 0x0483, 0x5740};
    QTest::newRow("the adapter") << QList<PortCandidate>{{"ttyS0", {}, {}}, adapter} << "ttyACM0";
    QTest::newRow("other product") << QList<PortCandidate>{{"ttyACM0", 0x0483, 0x5741}} << "";
    QTest::newRow("other vendor") << QList<PortCandidate>{{"ttyUSB0", 0x0403, 0x5740}} << "";
    QTest::newRow("no ids") << QList<PortCandidate>{{"ttyS0", {}, {}}} << "";
    // The first entry has the right ids but no name to open it by, so the search goes on to the
    // second.
    QTest::newRow("nameless port skipped")
        << QList<PortCandidate>{{"", 0x0483, 0x5740}, {"ttyACM1", 0x0483, 0x5740}} << "ttyACM1";
    QTest::newRow("first of two adapters") << QList<PortCandidate>{{"ttyACM3", 0x0483, 0x5740}, adapter} << "ttyACM3";
    QTest::newRow("none") << QList<PortCandidate>{} << "";
}

void tst_Link::pickAdapter()
{
    QFETCH(QList<PortCandidate>, ports);
    QFETCH(QString, picked);
    // value_or turns "nothing found" into an empty string, so that such rows can be written as "".
    QCOMPARE(PickAdapterPort(ports, kAdapterVendorId, kAdapterProductId).value_or(QString()), picked);
}

void tst_Link::searchWithoutAdapterKeepsName()
{
    // No real port on this machine has these ids.
    QString name = "kept";
    // On failure the name passed in must stay as it was, since the caller's earlier choice is
    // still in it.
    QVERIFY(!FindAdapterPort(0xFFFE, 0xFFFE, name));
    QCOMPARE(name, QString("kept"));
}

void tst_Link::adaptersInTestBed()
{
    // Run by CTest inside quillmar-sim with two adapters on ttyACM90 and ttyACM91.
    if (qEnvironmentVariableIsEmpty("UMOCKDEV_DIR"))
        QSKIP("needs the simulated adapters: quillmar-sim --adapters 2 --tty ttyACM90 -- tst_link adaptersInTestBed");
    const QList<AdapterPort> adapters = ListAdapterPorts();
    QCOMPARE(adapters.size(), 2);
    for (int k = 0; k < adapters.size(); ++k) {
        const AdapterPort &a = adapters.at(k);
        // Serial numbers count from 1 and ports from 90, so at k = 0 this expects QUILLMAR-SIM-1
        // on ttyACM90. The list must therefore come in port order.
        const QString serial = QString("QUILLMAR-SIM-%1").arg(k + 1);
        QCOMPARE(a.portName, QString("ttyACM9%1").arg(k));
        QCOMPARE(a.systemLocation, "/dev/" + a.portName);
        QCOMPARE(a.serialNumber, serial);
        QCOMPARE(a.description, QString("Simulated Zerlo adapter"));
        QCOMPARE(a.byIdPath, "/dev/serial/by-id/usb-STMicroelectronics_Simulated_Zerlo_adapter_" + serial + "-if00");
        // The link, the bare name and the full path all have to resolve to one device; the
        // exclusive opens below depend on it.
        QCOMPARE(ResolvePortPath(a.byIdPath), a.systemLocation);
        QCOMPARE(ResolvePortPath(a.portName), a.systemLocation);
    }
    // The window's search keeps taking the first.
    QString first;
    QVERIFY(FindAdapterPort(kAdapterVendorId, kAdapterProductId, first));
    QCOMPARE(first, adapters.first().portName);

    // One adapter under its three names is one port; the other stays free.
    const AdapterPort &a = adapters.first();
    SerialPort held, again, other;
    QVERIFY(held.Open(a.byIdPath));
    QVERIFY(!again.Open(a.portName));
    QVERIFY(!again.Open(a.systemLocation));
    const QString here = QString(" pid=%1 here").arg(::getpid());
    // A bare name is reported as its full path under /dev, so no separate device part appears; the
    // link in the next check keeps its own name and adds the device.
    QCOMPARE(Summary(DiagnosePort(a.portName)), "in-use " + a.systemLocation + here);
    QCOMPARE(Summary(DiagnosePort(a.byIdPath)),
             QString("in-use %1 device=%2").arg(a.byIdPath, a.systemLocation) + here);
    // Opened while the first adapter is still held, which shows that the lock covers one device
    // and not the whole kind.
    QVERIFY(other.Open(adapters.at(1).byIdPath));
    QCOMPARE(Summary(DiagnosePort("ttyACM99")), QString("missing /dev/ttyACM99"));
}

// Creates a QCoreApplication and no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(tst_Link)
#include "tst_link.moc"
