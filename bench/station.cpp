// Does a station flashing N devices at once take as long as flashing one?
// `quillmar-sim --adapters N -- quillmar-flash --all IMAGE` for N = 1, 4 and 8,
// one after the other in this run, with the same image.
//
// The default image is 30 KiB: two banks, so both bank slots and the wait for
// the second one are in play, and about 15 s a run, long enough that starting
// the testbed and the tool is small beside the update, short enough for all
// three rows in under a minute.
//
// Prints each wall time (the whole testbed, start to exit) and its ratio to
// N = 1 (goal: within a few percent), the slowest and fastest update as the
// tool timed them, and whether every device's flash holds the image byte for
// byte.
#include "benchimage.h"
#include "stationrun.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <cstdio>

using namespace quillmar;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Parallel updates against one: wall time and byte-exactness."));
    parser.addHelpOption();
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("image size in bytes"),
                                        QStringLiteral("BYTES"), QStringLiteral("30720"));
    const QCommandLineOption countsOption(QStringLiteral("adapters"), QStringLiteral("adapter counts, comma separated"),
                                          QStringLiteral("LIST"), QStringLiteral("1,4,8"));
    // Far from the names tests use, so a bench beside a test run takes no lock of theirs.
    const QCommandLineOption ttyOption(QStringLiteral("tty-base"), QStringLiteral("first ttyACM number"),
                                       QStringLiteral("N"), QStringLiteral("160"));
    parser.addOptions({sizeOption, countsOption, ttyOption});
    parser.process(app);

    const quint32 size = parser.value(sizeOption).toUInt();
    const int ttyBase = parser.value(ttyOption).toInt();
    QList<int> counts;
    for (const QString &n : parser.value(countsOption).split(u','))
        counts << n.toInt();
    if (size == 0 || counts.contains(0)) {
        std::fprintf(stderr, "bench_station: bad --size or --adapters\n");
        return 2;
    }

    BenchImage image(size);
    if (!image.isValid()) {
        std::fprintf(stderr, "bench_station: cannot write the image\n");
        return 1;
    }
    StationRun station(QStringLiteral(QUILLMAR_SIM), QStringLiteral(QUILLMAR_FLASH));

    std::printf("image %u bytes, the same into every adapter; quillmar-flash --all, fixed pacing\n\n", size);
    std::printf("adapters  wall s   / N=1   update s min..max   flashed  byte-exact  exit\n");
    double single = 0;
    bool allGood = true;
    for (int n : counts) {
        const QString dump = image.scratchPath(QStringLiteral("flash-%1.bin").arg(n));
        const bool ran = station.run({QStringLiteral("--adapters"), QString::number(n), QStringLiteral("--tty"),
                                      QStringLiteral("ttyACM%1").arg(ttyBase)},
                                     {QStringLiteral("--all"), QStringLiteral("--progress"), QStringLiteral("none")},
                                     image.path(), dump);
        if (!ran) {
            std::printf("%-8d  did not finish\n%s\n", n, qPrintable(station.errorTail()));
            allGood = false;
            continue;
        }
        int exact = 0;
        for (int k = 0; k < n; ++k)
            exact += image.matches(StationRun::dumpFor(dump, QStringLiteral("ttyACM%1").arg(ttyBase + k), n));
        double slowest = 0;
        double fastest = station.adapters().isEmpty() ? 0 : 1e9;
        int flashed = 0;
        for (const AdapterResult &r : station.adapters()) {
            slowest = std::max(slowest, r.seconds);
            fastest = std::min(fastest, r.seconds);
            flashed += r.ok;
        }
        if (single == 0)
            single = station.wallSeconds();
        std::printf("%-8d  %7.2f  %6.3f   %7.2f..%-7.2f     %d/%d      %d/%d         %d\n", n, station.wallSeconds(),
                    station.wallSeconds() / single, fastest, slowest, flashed, n, exact, n, station.exitCode());
        if (exact != n || station.exitCode() != 0) {
            allGood = false;
            std::printf("%s\n", qPrintable(station.errorTail()));
        }
    }
    return allGood ? 0 : 1;
}
