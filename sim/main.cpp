// quillmar-sim: the simulated adapter and boot loader, in real time.
//
//   quillmar-sim [options] --pty              serve on a new pseudo-terminal
//   quillmar-sim [options] -- COMMAND ARGS... run COMMAND with fake USB
//                                             adapters 0483:5740 plugged in
#include "deviceserver.h"
#include "options.h"
#include "testbed.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quillmar;

namespace {

bool writeFlash(const DeviceModel &model, const QString &path)
{
    if (path.isEmpty())
        return true;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(model.announcedFlash()) >= 0;
}

int servePty(DeviceModel &model, const QString &flashOut, bool verbose)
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
    if (verbose)
        server.setLog(QByteArray(path));
    std::thread watcher([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    watcher.detach(); // it ends with the process, or after its one signal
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
    const SimOptions options = ParseSimOptions(app.arguments());
    switch (options.action) {
    case SimOptions::Action::Help:
        std::fputs(SimUsage(), stdout);
        return 0;
    case SimOptions::Action::Version:
        std::printf("quillmar-sim %s\n", QUILLMAR_VERSION);
        return 0;
    case SimOptions::Action::Refuse:
        std::fprintf(stderr, "quillmar-sim: %s\n%s", qPrintable(options.refusal), SimUsage());
        return 2;
    case SimOptions::Action::Run:
        break;
    }

    // One device per adapter, each served on a thread of its own.
    std::vector<std::unique_ptr<DeviceModel>> models;
    std::vector<DeviceModel *> served;
    for (const AdapterSetup &a : options.adapters) {
        models.push_back(std::make_unique<DeviceModel>(a.faults, a.timing));
        served.push_back(models.back().get());
    }
    if (options.pty)
        return servePty(*models.front(), options.flashOut, options.verbose);

    TestbedOptions testbed;
    testbed.tty = options.tty;
    testbed.unplugAfterMs = options.unplugAfterMs;
    testbed.modemLines = options.modemLines;
    testbed.verbose = options.verbose;
    const int status = RunInTestbed(served, testbed, options.command);

    // With several adapters every flash goes to a file of its own, named
    // after the adapter's tty.
    const QStringList ttys = AdapterTtyNames(options.tty, int(models.size()));
    bool written = true;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const QString path = options.flashOut.isEmpty() || models.size() == 1
                               ? options.flashOut
                               : options.flashOut + u'.' + ttys.value(qsizetype(i));
        written = writeFlash(*models[i], path) && written;
    }
    return written ? status : 1;
}
