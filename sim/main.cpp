// quillmar-sim: the simulated adapter and boot loader, in real time.
//
//   quillmar-sim [options] --pty              serve on a new pseudo-terminal
//   quillmar-sim [options] -- COMMAND ARGS... run COMMAND with a fake USB
//                                             adapter 0483:5740 plugged in
#include "deviceserver.h"
#include "testbed.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace quillmar;

namespace {

const char kUsage[] =
    "Usage: quillmar-sim [OPTIONS] --pty\n"
    "       quillmar-sim [OPTIONS] -- COMMAND [ARGS...]\n"
    "Serves a simulated Zerlo adapter with a device's boot loader behind it.\n"
    "\n"
    "  --pty                 open a pseudo-terminal, print its path, serve until\n"
    "                        killed\n"
    "  -- COMMAND            run COMMAND with a USB adapter 0483:5740 present as\n"
    "                        /dev/TTY (umockdev); exit with its status\n"
    "  --tty NAME            the adapter's tty name (default ttyACM0)\n"
    "  --flash-out FILE      on exit, write the flash range the tool announced\n"
    "  --unplug-after MS     pull the adapter out MS milliseconds after start\n"
    "  --modem-lines         emulate the tty's modem lines (DTR, RTS); slower I/O\n"
    "Faults:\n"
    "  --never-boot          the boot loader never starts\n"
    "  --never-erase         the flash is never erased\n"
    "  --busy-slot N         bank slot N (0 or 1) is busy from the start, for good\n"
    "  --stuck-slot N        bank slot N stays busy once a bank is committed to it\n"
    "  --check-never-ends    the CRC check never finishes\n"
    "  --wrong-crc           the CRC check always fails\n"
    "  --silent CODE[:K]     requests with CODE (1-8), or only the K-th, are lost\n"
    "  --late CODE[:K]       ... are answered after the tool stopped waiting\n"
    "  --stray-byte CODE[:K] ... have a stray byte arrive just ahead of the answer\n"
    "  --short-status        status replies carry one byte\n"
    "  --extra-bytes N       N garbage bytes after every reply\n"
    "  --silent-after K      the device goes dead after K requests\n"
    "  --check-ms N          the CRC check takes N ms (default 50)\n";

[[noreturn]] void usage(const QString &why)
{
    std::fprintf(stderr, "quillmar-sim: %s\n%s", qPrintable(why), kUsage);
    std::exit(2);
}

RequestSelector selector(const QString &text)
{
    const QStringList parts = text.split(u':');
    bool okCode = true, okNth = true;
    RequestSelector s;
    const uint code = parts[0].toUInt(&okCode);
    s.code = RequestCode(quint8(code));
    if (parts.size() > 1)
        s.occurrence = parts[1].toInt(&okNth);
    if (!okCode || !okNth || code > 0xFF || !IsRequestCode(quint8(code)) || parts.size() > 2 || s.occurrence < 0)
        usage(QStringLiteral("bad request selector '%1'").arg(text));
    return s;
}

int number(const QString &text, int low, int high)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < low || v > high)
        usage(QStringLiteral("'%1' is not a number from %2 to %3").arg(text).arg(low).arg(high));
    return v;
}

bool writeFlash(const DeviceModel &model, const QString &path)
{
    if (path.isEmpty())
        return true;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(model.announcedFlash()) >= 0;
}

int servePty(DeviceModel &model, const QString &flashOut)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("quillmar-sim: pseudo-terminal");
        return 1;
    }
    // Raw from the start, so nothing is echoed or translated before the tool
    // sets the line up itself.
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    const char *path = ::ptsname(master);
    // Holding the other side open keeps reads from failing between the tool's
    // sessions.
    const int keep = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::printf("%s\n", path);
    std::fflush(stdout);

    // Serve until told to stop (main blocked the signals); the flash is
    // written out after that.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    DeviceServer server(model, master);
    std::thread watcher([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    watcher.detach();  // it ends with the process, or after its one signal
    server.run();
    ::close(keep);
    ::close(master);
    return writeFlash(model, flashOut) ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Stop signals are taken synchronously, by a thread of ours, so the
    // simulator can finish (write its flash, remove the testbed) on the way
    // out. Blocked before any thread exists, so that every thread inherits it.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();

    DeviceFaults faults;
    DeviceTiming timing;
    TestbedOptions testbed;
    QString flashOut;
    bool pty = false;
    QStringList command;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        const auto next = [&]() -> QString {
            if (i + 1 >= args.size())
                usage(QStringLiteral("%1 needs a value").arg(a));
            return args[++i];
        };
        if (a == u"--help" || a == u"-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == u"--pty") {
            pty = true;
        } else if (a == u"--tty") {
            testbed.tty = next();
        } else if (a == u"--flash-out") {
            flashOut = next();
        } else if (a == u"--unplug-after") {
            testbed.unplugAfterMs = number(next(), 0, 86400000);
        } else if (a == u"--modem-lines") {
            testbed.modemLines = true;
        } else if (a == u"--never-boot") {
            faults.neverEnterBoot = true;
        } else if (a == u"--never-erase") {
            faults.neverErase = true;
        } else if (a == u"--busy-slot") {
            faults.busyAlways |= BankBusy[number(next(), 0, 1)];
        } else if (a == u"--stuck-slot") {
            faults.busyAfterCommit |= BankBusy[number(next(), 0, 1)];
        } else if (a == u"--check-never-ends") {
            faults.checkNeverEnds = true;
        } else if (a == u"--wrong-crc") {
            faults.wrongCrc = true;
        } else if (a == u"--silent") {
            faults.silent = selector(next());
        } else if (a == u"--late") {
            faults.late = selector(next());
        } else if (a == u"--stray-byte") {
            faults.strayBefore = selector(next());
        } else if (a == u"--check-ms") {
            timing.checkTime = std::chrono::milliseconds(number(next(), 0, 600000));
        } else if (a == u"--short-status") {
            faults.shortStatus = true;
        } else if (a == u"--extra-bytes") {
            faults.extraBytes = number(next(), 0, 4096);
        } else if (a == u"--silent-after") {
            faults.silentAfter = number(next(), 0, 1 << 30);
        } else if (a == u"--") {
            command = args.mid(i + 1);
            break;
        } else {
            usage(QStringLiteral("unknown option %1").arg(a));
        }
    }
    if (pty == !command.isEmpty())
        usage(QStringLiteral("give either --pty or -- COMMAND"));

    DeviceModel model(faults, timing);
    if (pty)
        return servePty(model, flashOut);

    const int status = RunInTestbed(model, testbed, command);
    return writeFlash(model, flashOut) ? status : 1;
}
