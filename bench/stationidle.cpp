// What quillmar-station costs while its slots wait: the window and the
// automatic loop in one process, 8 simulated adapters with no board for ten
// minutes, started as an operator starts it (the profile opened, Start
// pressed), then its CPU time over a while, as a share of one core.
//
//   bench_stationidle [SECONDS]   (offscreen unless a display is set)
#include "stationwindow.h"

#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

using namespace quillmar;

namespace {

double CpuSeconds()
{
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// Inside the simulator's testbed: the window, Start, then the measurement.
int Child(int argc, char *argv[], const QString &profile, int seconds)
{
    QApplication app(argc, argv);
    StationWindow window;
    window.show();
    QString error;
    if (!window.openProfile(profile, &error)) {
        std::fprintf(stderr, "bench_stationidle: %s\n", qPrintable(error));
        return 1;
    }
    QPushButton *start = nullptr;
    for (QPushButton *b : window.findChildren<QPushButton *>())
        if (b->accessibleName() == QLatin1String("Start"))
            start = b;
    if (!start) {
        std::fprintf(stderr, "bench_stationidle: no Start button\n");
        return 1;
    }
    double before = 0;
    QTimer::singleShot(500, start, &QPushButton::click);
    // The slots made and polling before the measurement starts.
    QTimer::singleShot(3500, [&] { before = CpuSeconds(); });
    QTimer::singleShot(3500 + seconds * 1000, [&] {
        const double used = CpuSeconds() - before;
        // The tiles show that Start made the slots: one tile a slot.
        long long tiles = 0;
        for (const QGroupBox *box : window.findChildren<QGroupBox *>())
            tiles += box->accessibleName().startsWith(QLatin1String("Slot ")) ? 1 : 0;
        std::printf("idle, %lld slots waiting, %d s: quillmar-station (window and loop) %.2f %% of one core\n", tiles,
                    seconds, 100.0 * used / seconds);
        std::fflush(stdout);
        // Nothing is being updated; the ports close with the process.
        std::_Exit(0);
    });
    return QApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 3 && QByteArray(argv[1]) == "--child")
        return Child(argc, argv, QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));

    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    QTemporaryDir dir;
    QFile image(dir.filePath(QStringLiteral("image.bin")));
    if (!dir.isValid() || !image.open(QIODevice::WriteOnly) || image.write(QByteArray(256, '\x5A')) != 256)
        return 1;
    image.close();
    QFile profile(dir.filePath(QStringLiteral("station.json")));
    if (!profile.open(QIODevice::WriteOnly))
        return 1;
    profile.write(
        QJsonDocument(QJsonObject{{QStringLiteral("image"), image.fileName()}, {QStringLiteral("records"), QString()}})
            .toJson());
    profile.close();

    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QStringLiteral(QUILLMAR_SIM),
              {"--tty", "ttyACM180", "--adapters", "8", "--boards", "1:600000:0", "--",
               QCoreApplication::applicationFilePath(), "--child", profile.fileName(), QString::number(seconds)});
    if (!sim.waitForFinished((seconds + 30) * 1000)) {
        sim.kill();
        sim.waitForFinished();
    }
    std::fputs(sim.readAllStandardOutput().constData(), stdout);
    return sim.exitCode();
}
