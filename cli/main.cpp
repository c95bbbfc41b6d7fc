// quillmar-flash: the window's update for scripts and production lines.
#include "image.h"
#include "messages.h"
#include "outputs.h"
#include "protocol.h"
#include "startaddress.h"
#include "wallclock.h"
#include "worker.h"

#include <QCoreApplication>
#include <QStringList>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using namespace quillmar;

namespace {

constexpr int kExitFlashed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: quillmar-flash [--address TEXT] [--port DEVICE] IMAGE\n"
    "Writes IMAGE into the device's flash through the Zerlo adapter.\n"
    "\n"
    "  --address TEXT  flash start address (default 0x800C800): decimal, or\n"
    "                  hexadecimal after $, x or 0x\n"
    "  --port DEVICE   use this serial port instead of finding the adapter\n"
    "                  by its USB identifiers (0483:5740)\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "Exit status: 0 when the device confirmed the flash, 1 when it did not,\n"
    "2 for bad arguments.\n";

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Log lines go to stdout as they come; a progress line is drawn on stderr only
// when a person is watching it, and is lifted out of the way of each log line.
class ConsoleOutputs : public Outputs
{
public:
    ConsoleOutputs() : m_drawProgress(isatty(STDERR_FILENO) == 1) {}
    ~ConsoleOutputs() override
    {
        if (m_drawn)
            print(stderr, QStringLiteral("\n"));
    }

    void LogLine(const QString &text) override
    {
        erase();
        print(stdout, text + u'\n');
        draw();
    }
    void setMaximum(qint32 maximum) override { m_bar.setMaximum(maximum); changed(); }
    void setPosition(qint32 position) override { m_bar.setPosition(position); changed(); }
    void advance(qint32 n) override { m_bar.advance(n); changed(); }

private:
    void changed()
    {
        m_active = true;
        draw();
    }
    void erase()
    {
        if (m_drawn)
            print(stderr, QStringLiteral("\r\033[K"));
        m_drawn = false;
    }
    void draw()
    {
        if (!m_drawProgress || !m_active)
            return;
        const int percent = m_bar.maximum() > 0 ? int(qint64(m_bar.position()) * 100 / m_bar.maximum()) : 0;
        print(stderr, QStringLiteral("\r%1% %2/%3 bytes\033[K").arg(percent, 3).arg(m_bar.position()).arg(m_bar.maximum()));
        m_drawn = true;
    }

    ProgressState m_bar;
    const bool m_drawProgress;
    bool m_active = false;
    bool m_drawn = false;
};

struct Arguments
{
    QString address = FormatStartAddress(DefaultStartAddress);
    QString port;
    QString image;
};

int usageError(const QString &why)
{
    print(stderr, QStringLiteral("quillmar-flash: %1\n%2").arg(why, QString::fromLatin1(kUsage)));
    return kExitUsage;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillmar-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLMAR_VERSION));

    Arguments args;
    QStringList positional;
    const QStringList argv_ = app.arguments().mid(1);
    for (int i = 0; i < argv_.size(); ++i) {
        const QString &a = argv_[i];
        const auto value = [&](const QString &option, QString &into) {
            if (a.startsWith(option + u'=')) {
                into = a.mid(option.size() + 1);
                return true;
            }
            if (i + 1 >= argv_.size())
                return false;
            into = argv_[++i];
            return true;
        };
        if (a == u"--help" || a == u"-h") {
            print(stdout, QString::fromLatin1(kUsage));
            return 0;
        } else if (a == u"--version") {
            print(stdout, QStringLiteral("quillmar-flash %1\n").arg(QCoreApplication::applicationVersion()));
            return 0;
        } else if (a == u"--address" || a.startsWith(u"--address=")) {
            if (!value(QStringLiteral("--address"), args.address))
                return usageError(QStringLiteral("--address needs a value"));
        } else if (a == u"--port" || a.startsWith(u"--port=")) {
            if (!value(QStringLiteral("--port"), args.port) || args.port.isEmpty())
                return usageError(QStringLiteral("--port needs a device"));
        } else if (a == u"--") {
            positional << argv_.mid(i + 1);
            break;
        } else if (a.startsWith(u'-') && a.size() > 1) {
            return usageError(QStringLiteral("unknown option %1").arg(a));
        } else {
            positional << a;
        }
    }
    if (positional.size() != 1)
        return usageError(positional.isEmpty() ? QStringLiteral("no image given") : QStringLiteral("one image at a time"));
    args.image = positional.first();

    const auto startAddress = ParseStartAddress(args.address);
    if (!startAddress) {
        print(stderr, WithFullStop(StartAddressRefusal(args.address)) + u'\n');
        return kExitUsage;
    }

    ConsoleOutputs out;
    Image image;
    LoadImage(image, args.image, out);
    if (image.ImageSize == 0)
        return kExitFailed;

    // Ctrl-C or a kill from a line controller stops the update at its next
    // wait and lets the port (and its lock) go, instead of dying holding it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    WallClock clock;
    std::atomic<int> stoppedBy{0};
    std::thread watcher([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        stoppedBy = sig;
        clock.cancel();
    });

    StatusBytes status;
    QString portName;
    const UpdateJob job{image, *startAddress, 0, args.port, {}, 0, {}};
    const UpdateOutcome outcome = ExecuteUpdate(job, out, clock, status, portName);
    if (stoppedBy == 0)
        pthread_kill(watcher.native_handle(), SIGHUP);  // its signal set: it wakes and ends
    watcher.join();
    if (stoppedBy != 0 && stoppedBy != SIGHUP) {
        print(stderr, QStringLiteral("quillmar-flash: stopped by signal %1; the device is left mid-update\n")
                          .arg(stoppedBy.load()));
        return kExitFailed;
    }
    return outcome == UpdateOutcome::Flashed ? kExitFlashed : kExitFailed;
}
