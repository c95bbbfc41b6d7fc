// What --grace and --retries buy against a device that now and then answers
// late, as a busy machine at either end of the line does: a 200 KiB image into
// a device that holds one reply in 20,000 for 30 ms, plus one hold forced into
// the first bank (its third data frame) so that every run meets at least one.
// A data frame's reply is read 10 + 10 ms after the request, so a 30 ms stall
// there loses the rest of that bank with fixed timing.
//
// Runs each configuration (fixed timing, --grace 40, --retries 1) --runs
// times, each run with its own --seed for the random stalls, the seeds the same
// for every configuration. A 200 KiB run takes about 70 s (twice that when a
// retry runs), so the default 3 runs take about 15 minutes.
//
// Prints every run (with the data frames the tool reported lost) and, per
// configuration, how many updates flashed, whether every flash reported holds
// the image byte for byte, and the wall time against the floor: the sum of the
// protocol's fixed waits for this image against a healthy device, taken from a
// virtual-time update. --control adds fixed timing against a device that never
// stalls, which shows what the machine alone loses.
#include "benchimage.h"
#include "stationrun.h"
#include "virtualupdate.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

using namespace quillmar;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Updates against a stalling device: fixed, --grace, --retries."));
    parser.addHelpOption();
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("image size in bytes"),
                                        QStringLiteral("BYTES"), QStringLiteral("204800"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("runs per configuration"),
                                        QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("seed of the first run"),
                                        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption stallOption(QStringLiteral("stall"), QStringLiteral("the simulator's random stalls"),
                                         QStringLiteral("P:MS"), QStringLiteral("1/20000:30"));
    const QCommandLineOption holdOption(QStringLiteral("hold"), QStringLiteral("the simulator's forced stall"),
                                        QStringLiteral("CODE:K:MS"), QStringLiteral("5:3:30"));
    const QCommandLineOption graceOption(QStringLiteral("grace"), QStringLiteral("--grace of the second configuration"),
                                         QStringLiteral("MS"), QStringLiteral("40"));
    const QCommandLineOption retriesOption(QStringLiteral("retries"),
                                           QStringLiteral("--retries of the third configuration"), QStringLiteral("N"),
                                           QStringLiteral("1"));
    const QCommandLineOption ttyOption(QStringLiteral("tty"), QStringLiteral("the simulated adapter's tty"),
                                       QStringLiteral("NAME"), QStringLiteral("ttyACM171"));
    const QCommandLineOption controlOption(QStringLiteral("control"),
                                           QStringLiteral("also run fixed timing against a device that never stalls, "
                                                          "to tell what the machine alone costs"));
    parser.addOptions({sizeOption, runsOption, seedOption, stallOption, holdOption, graceOption, retriesOption,
                       ttyOption, controlOption});
    parser.process(app);

    const quint32 size = parser.value(sizeOption).toUInt();
    const int runs = parser.value(runsOption).toInt();
    const int firstSeed = parser.value(seedOption).toInt();
    if (size == 0 || runs < 1) {
        std::fprintf(stderr, "bench_stalls: bad --size or --runs\n");
        return 2;
    }
    BenchImage image(size);
    if (!image.isValid()) {
        std::fprintf(stderr, "bench_stalls: cannot write the image\n");
        return 1;
    }

    // The simulator's own timing, which the runs below use unchanged.
    const VirtualUpdate healthy = RunVirtualUpdate(image.bytes(), DeviceTiming{}, LineTiming{});
    const double floor = std::chrono::duration<double>(healthy.slept).count();

    struct Config
    {
        QString name;
        QStringList flashArgs;
        bool stalls = true;
        int flashed = 0;
        int falseSuccesses = 0;
        double wallSum = 0;
    };
    QList<Config> configs{
        {QStringLiteral("fixed"), {}},
        {QStringLiteral("--grace %1").arg(parser.value(graceOption)),
         {QStringLiteral("--grace"), parser.value(graceOption)}},
        {QStringLiteral("--retries %1").arg(parser.value(retriesOption)),
         {QStringLiteral("--retries"), parser.value(retriesOption)}},
    };
    if (parser.isSet(controlOption))
        configs.prepend({QStringLiteral("no stalls"), {}, false});

    std::printf("image %u bytes; device: --stall %s --hold %s\n", size, qPrintable(parser.value(stallOption)),
                qPrintable(parser.value(holdOption)));
    std::printf("floor (fixed waits of one update against a healthy device) %.2f s\n\n", floor);
    std::printf("configuration  seed  outcome         attempts  lost frames  wall s   / floor  byte-exact\n");
    StationRun station(QStringLiteral(QUILLMAR_SIM), QStringLiteral(QUILLMAR_FLASH));
    bool broken = false;
    for (Config &config : configs) {
        for (int i = 0; i < runs; ++i) {
            const int seed = firstSeed + i;
            const QString dump = image.scratchPath(QStringLiteral("flash-%1.bin").arg(seed));
            QFile::remove(dump);
            QStringList simArgs{QStringLiteral("--tty"), parser.value(ttyOption)};
            if (config.stalls)
                simArgs << QStringLiteral("--stall") << parser.value(stallOption) << QStringLiteral("--hold")
                        << parser.value(holdOption) << QStringLiteral("--seed") << QString::number(seed);
            const bool ran = station.run(
                simArgs, config.flashArgs + QStringList{QStringLiteral("--progress"), QStringLiteral("none")},
                image.path(), dump);
            const bool exact = image.matches(dump);
            const AdapterResult result = station.adapters().value(0);
            const bool flashed = ran && station.exitCode() == 0;
            config.flashed += flashed;
            config.falseSuccesses += flashed && !exact;
            config.wallSum += station.wallSeconds();
            const QString outcome = !ran                     ? QStringLiteral("did not finish")
                                  : result.outcome.isEmpty() ? QStringLiteral("exit %1").arg(station.exitCode())
                                                             : result.outcome;
            std::printf("%-13s  %4d  %-14s  %8d  %11d  %7.2f  %7.3f  %s\n", qPrintable(config.name), seed,
                        qPrintable(outcome), result.attempts, station.lostFrames(), station.wallSeconds(),
                        station.wallSeconds() / floor, exact ? "yes" : "no");
            // Exit 1 is a device that did not flash; anything else is the bench's own trouble.
            if (!ran || station.exitCode() > 1) {
                std::printf("%s\n", qPrintable(station.errorTail()));
                broken = true;
            }
            std::fflush(stdout);
        }
    }

    std::printf("\nconfiguration  flashed  false successes  mean wall s  / floor\n");
    for (const Config &config : configs) {
        const double mean = config.wallSum / runs;
        std::printf("%-13s  %3d/%-3d  %15d  %11.2f  %7.3f\n", qPrintable(config.name), config.flashed, runs,
                    config.falseSuccesses, mean, mean / floor);
    }
    return broken ? 1 : 0;
}
