// What reply pacing saves against a device that answers within a millisecond:
// a 200 KiB image with --pace fixed and with --pace reply, one after the other
// in this run, each through quillmar-flash inside the simulated testbed.
//
// The device's bank programming time decides how much reply pacing can save:
// once the data goes out as fast as the device answers, the next bank for a
// slot arrives while that slot is still programming, and the tool then waits a
// whole status-poll second. The default, 800 ms for a 20 KiB bank, is what an
// STM32F1 boot loader needs at worst (10,240 half-words at up to 70 us) with a
// little left for its own work; --commit-ms changes it.
//
// Prints the wall times (the whole testbed, start to exit), the update's own
// time as the tool reports it, the same update in virtual time (the protocol
// alone, no machine in the way), reply over fixed for each (goal: 0.35 or
// less), and whether both flashes hold the image byte for byte. A run that
// lost a bank to a stall of the machine (the tool says which frame it lost) is
// shown and repeated, up to --tries times, since only whole updates compare.
#include "benchimage.h"
#include "stationrun.h"
#include "virtualupdate.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

using namespace quillmar;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Fixed against reply pacing: wall time and byte-exactness."));
    parser.addHelpOption();
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("image size in bytes"),
                                        QStringLiteral("BYTES"), QStringLiteral("204800"));
    const QCommandLineOption answerOption(QStringLiteral("answer-ms"), QStringLiteral("the device's answer time"),
                                          QStringLiteral("MS"), QStringLiteral("1"));
    const QCommandLineOption commitOption(QStringLiteral("commit-ms"),
                                          QStringLiteral("how long programming a bank keeps its slot busy"),
                                          QStringLiteral("MS"), QStringLiteral("800"));
    const QCommandLineOption ttyOption(QStringLiteral("tty"), QStringLiteral("the simulated adapter's tty"),
                                       QStringLiteral("NAME"), QStringLiteral("ttyACM170"));
    const QCommandLineOption triesOption(QStringLiteral("tries"),
                                         QStringLiteral("runs of a pace until one writes the image whole"),
                                         QStringLiteral("N"), QStringLiteral("3"));
    parser.addOptions({sizeOption, answerOption, commitOption, ttyOption, triesOption});
    parser.process(app);

    const quint32 size = parser.value(sizeOption).toUInt();
    const double answerMs = parser.value(answerOption).toDouble();
    const int commitMs = parser.value(commitOption).toInt();
    const int tries = parser.value(triesOption).toInt();
    if (size == 0 || answerMs <= 0 || commitMs < 0 || tries < 1) {
        std::fprintf(stderr, "bench_replypace: bad --size, --answer-ms, --commit-ms or --tries\n");
        return 2;
    }
    BenchImage image(size);
    if (!image.isValid()) {
        std::fprintf(stderr, "bench_replypace: cannot write the image\n");
        return 1;
    }

    DeviceTiming device;
    device.replyDelay = std::chrono::microseconds(qint64(answerMs * 1000));
    device.commitTime = std::chrono::milliseconds(commitMs);
    const QStringList simArgs{QStringLiteral("--tty"),    parser.value(ttyOption),       QStringLiteral("--answer-ms"),
                              parser.value(answerOption), QStringLiteral("--commit-ms"), QString::number(commitMs)};

    std::printf("image %u bytes; device answers in %g ms, programs a bank in %d ms\n\n", size, answerMs, commitMs);
    std::printf("pace    wall s   update s  virtual s  outcome      byte-exact  lost frames\n");
    struct Row
    {
        const char *name;
        Pace pace;
        double wall = 0;
        double update = 0;
        double ideal = 0;
        bool exact = false;
    };
    Row rows[] = {{"fixed", Pace::Fixed}, {"reply", Pace::Reply}};
    StationRun station(QStringLiteral(QUILLMAR_SIM), QStringLiteral(QUILLMAR_FLASH));
    bool allGood = true;
    for (Row &row : rows) {
        row.ideal = RunVirtualUpdate(image.bytes(), device, LineTiming{row.pace, {}}).elapsed.count();
        // An update that lost a bank to a stall of the machine is shorter and
        // no update at all: such a try is shown and the row tried again.
        for (int attempt = 1; attempt <= tries && !row.exact; ++attempt) {
            const QString dump =
                image.scratchPath(QStringLiteral("flash-%1-%2.bin").arg(QLatin1String(row.name)).arg(attempt));
            if (!station.run(simArgs,
                             {QStringLiteral("--pace"), QLatin1String(row.name), QStringLiteral("--progress"),
                              QStringLiteral("none")},
                             image.path(), dump)) {
                std::printf("%-6s  did not finish\n%s\n", row.name, qPrintable(station.errorTail()));
                return 1;
            }
            row.wall = station.wallSeconds();
            row.exact = image.matches(dump);
            const AdapterResult result = station.adapters().value(0);
            row.update = result.seconds;
            const QString outcome =
                result.outcome.isEmpty() ? QStringLiteral("exit %1").arg(station.exitCode()) : result.outcome;
            std::printf("%-6s  %7.2f  %8.2f  %9.2f  %-12s %-10s  %d\n", row.name, row.wall, row.update, row.ideal,
                        qPrintable(outcome), row.exact ? "yes" : "NO", station.lostFrames());
            std::fflush(stdout);
        }
        allGood = allGood && row.exact;
    }
    std::printf("\nreply / fixed    %.3f wall (goal <= 0.35), %.3f as the tool timed it, %.3f in virtual time\n",
                rows[1].wall / rows[0].wall, rows[1].update / rows[0].update, rows[1].ideal / rows[0].ideal);
    return allGood ? 0 : 1;
}
