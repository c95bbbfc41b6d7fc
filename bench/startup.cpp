// The window's start-up: process start to first paint, and resident memory at
// that moment, against a bare Qt window with the same size and flags, built
// and started the same way. Each start is a fresh process; medians of N.
//
// A bare window draws no text, so it never starts fontconfig, which is most of
// what any window with a word on it costs on top (about a third of the
// instructions here). A second baseline, the bare window with one label,
// separates that from what our window itself adds.
//
// The station window (quillmar-station, no profile) is started the same way,
// beside them.
//
//   bench_startup [N]        (QT_QPA_PLATFORM=offscreen unless a display is set)
#include "stationwindow.h"
#include "unit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace quillmar;

namespace {

// Reports the first paint of the watched window on stdout, then quits.
class FirstPaint : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            std::printf("painted %ld\n", residentKiB());
            std::fflush(stdout);
            QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    static long residentKiB()
    {
        QFile status(QStringLiteral("/proc/self/status"));
        status.open(QIODevice::ReadOnly);
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLong();
        return -1;
    }
    bool m_seen = false;
};

int Child(int argc, char *argv[], const QByteArray &kind)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmar"));
    FirstPaint watch;
    if (kind == "station") {
        StationWindow station;
        station.installEventFilter(&watch);
        station.show();
        return app.exec();
    }
    if (kind != "window") {
        QWidget window(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                                    | Qt::CustomizeWindowHint);
        window.setWindowTitle(QStringLiteral("Quillmar"));
        window.setFixedSize(186, 307);
        window.installEventFilter(&watch);
        if (kind == "label") {
            auto *label = new QLabel(QStringLiteral("Address:"), &window);
            QFont font = label->font();
            font.setPointSize(8);
            label->setFont(font);
        }
        window.show();
        return app.exec();
    }
    TForm1 Form1;
    Form1.installEventFilter(&watch);
    Form1.show();
    return app.exec();
}

struct Sample
{
    double ms;
    long kib;
};

Sample RunOnce(const QString &self, const char *kind)
{
    QProcess p;
    QElapsedTimer timer;
    timer.start();
    p.start(self, {QStringLiteral("--child"), QString::fromLatin1(kind)});
    while (!p.canReadLine() && p.waitForReadyRead(10000)) {
    }
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    const QByteArray line = p.readLine().trimmed();
    p.waitForFinished();
    return {ms, line.startsWith("painted ") ? line.mid(8).toLong() : -1};
}

template <typename T>
T Median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 2 && QByteArray(argv[1]) == "--child")
        return Child(argc, argv, QByteArray(argv[2]));

    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 21;
    const QString self = QCoreApplication::applicationFilePath();
    const char *kinds[] = {"bare", "label", "window", "station"};
    constexpr int kKinds = 4;
    std::vector<double> ms[kKinds];
    std::vector<long> kib[kKinds];
    RunOnce(self, "label"); // warm the caches for all
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so drift in the machine's load hits all alike.
        for (int k = 0; k < kKinds; ++k) {
            const Sample s = RunOnce(self, kinds[k]);
            ms[k].push_back(s.ms);
            kib[k].push_back(s.kib);
        }
    }
    double medMs[kKinds];
    long medKiB[kKinds];
    for (int k = 0; k < kKinds; ++k) {
        medMs[k] = Median(ms[k]);
        medKiB[k] = Median(kib[k]);
    }
    std::printf("platform             %s, %d starts each (medians)\n", qgetenv("QT_QPA_PLATFORM").constData(), runs);
    std::printf("bare window          %6.1f ms to first paint, %ld KiB resident\n", medMs[0], medKiB[0]);
    std::printf("bare window + label  %6.1f ms to first paint, %ld KiB resident\n", medMs[1], medKiB[1]);
    std::printf("Quillmar window      %6.1f ms to first paint, %ld KiB resident\n", medMs[2], medKiB[2]);
    std::printf("station window       %6.1f ms to first paint, %ld KiB resident\n", medMs[3], medKiB[3]);
    for (int k = 0; k < 2; ++k)
        std::printf("against %-12s time %.3f (goal <= 1.2), memory %+.2f MiB (goal <= +4)\n", kinds[k],
                    medMs[2] / medMs[k], double(medKiB[2] - medKiB[k]) / 1024.0);
    std::printf("station against the window: time %.3f, memory %+.2f MiB\n", medMs[3] / medMs[2],
                double(medKiB[3] - medKiB[2]) / 1024.0);
    return 0;
}
