// quillmar-sim: the simulated adapter and boot loader, in real time.
//
//   quillmar-sim [options] --pty              serve on a new pseudo-terminal
//   quillmar-sim [options] -- COMMAND ARGS... run COMMAND with fake USB
//                                             adapters 0483:5740 plugged in
#include "deviceserver.h"
#include "options.h"
#include "testbed.h"
#include "ttyclaim.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <pthread.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quillmar;

namespace {

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) >= 0;
}

// What one adapter's device flash holds, to FILE (one adapter), FILE.<tty>
// (several), or with boards coming and going one file per board,
// FILE.<tty>.<k> (FILE.<k> on a bare pseudo-terminal, which has no tty name).
bool WriteFlash(const DeviceModel &model, const QString &flashOut, const QString &tty, bool several, bool boards)
{
    if (flashOut.isEmpty())
        return true;
    const QString base = several || (boards && !tty.isEmpty()) ? flashOut + u'.' + tty : flashOut;
    if (!boards)
        return WriteFile(base, model.announcedFlash());
    bool written = true;
    const std::vector<QByteArray> flashes = model.boardFlashes();
    for (std::size_t k = 0; k < flashes.size(); ++k)
        written = WriteFile(base + u'.' + QString::number(k + 1), flashes[k]) && written;
    return written;
}

int ServePty(DeviceModel &model, const SimOptions &options)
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
    if (options.verbose)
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
    return WriteFlash(model, options.flashOut, {}, false, options.adapters.front().boards.count > 0) ? 0 : 1;
}

// The command after the first "--", as the bytes given: a file name that is
// not valid in the locale reaches the command unchanged.
QList<QByteArray> CommandBytes(int argc, char *argv[])
{
    QList<QByteArray> command;
    int i = 1;
    while (i < argc && std::strcmp(argv[i], "--") != 0)
        ++i;
    for (++i; i < argc; ++i)
        command << QByteArray(argv[i]);
    return command;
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
        std::fputs(SimUsage().constData(), stdout);
        return 0;
    case SimOptions::Action::Version:
        std::printf("quillmar-sim %s\n", QUILLMAR_VERSION);
        return 0;
    case SimOptions::Action::Refuse:
        std::fprintf(stderr, "quillmar-sim: %s\n%s", qPrintable(options.refusal), SimUsage().constData());
        return 2;
    case SimOptions::Action::Run:
        break;
    }
    if (!options.pty)
        RestartUnderPreload(argv);
    // The reply path's pages stay in memory, so that no page fault holds up
    // a reply. Not permitted: they are paged as usual.
    ::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);

    // One device per adapter, each served on a thread of its own.
    std::vector<std::unique_ptr<DeviceModel>> models;
    std::vector<DeviceModel *> served;
    for (const AdapterSetup &a : options.adapters) {
        models.push_back(std::make_unique<DeviceModel>(a.faults, a.timing, a.boards));
        served.push_back(models.back().get());
    }
    if (options.pty)
        return ServePty(*models.front(), options);

    // --unplug-after pulls every adapter still plugged in.
    TestbedOptions setup;
    const TtyClaim claim(options.tty, int(options.ttyNames().size()), !options.ttyGiven);
    if (!claim.moved().isEmpty())
        std::fprintf(stderr, "quillmar-sim: %s; the adapters are %s on instead\n", qPrintable(claim.moved()),
                     qPrintable(claim.names().constFirst()));
    setup.ttys = claim.names();
    setup.plugEvents = options.plugEvents;
    if (options.unplugAfterMs >= 0)
        for (std::size_t i = 0; i < models.size(); ++i)
            setup.plugEvents.push_back({int(i), options.unplugAfterMs, false});
    std::stable_sort(setup.plugEvents.begin(), setup.plugEvents.end(),
                     [](const PlugEvent &a, const PlugEvent &b) { return a.atMs < b.atMs; });
    setup.modemLines = options.modemLines;
    setup.verbose = options.verbose;
    int status = 0;
    {
        Testbed testbed(served, setup);
        status = testbed.run(CommandBytes(argc, argv));
    }

    // Each flash file is named after the adapter's first tty name, which a
    // replugged adapter keeps for it.
    bool written = true;
    for (std::size_t i = 0; i < models.size(); ++i)
        written = WriteFlash(*models[i], options.flashOut, setup.ttys.value(qsizetype(i)), models.size() > 1,
                             options.adapters[i].boards.count > 0)
               && written;
    return written ? status : 1;
}
