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
// Rows: fixed pacing, reply pacing, and reply pacing with status polls every
// --poll ms. Prints the wall times (the whole testbed, start to exit), the
// update's own time as the tool reports it, the same update in virtual time
// (the protocol alone, no machine in the way), each update's time against the
// fixed floor (what fixed pacing's own waits add up to) and against the
// device's floor, boards per hour for one slot, and whether every flash holds
// the image byte for byte. A run that lost a bank to a stall of the machine
// (the tool says which frame it lost) is shown and repeated, up to --tries
// times, since only whole updates compare.
//
// The device's floor is the least time this device's schedule allows, with
// no pause of the tool's own choosing: the prescribed 500 ms before EnterBoot
// and 200 ms before VerifyCrc, the device's busy times (erase, each bank's
// programming, the check) laid out as its two bank slots allow (a bank's
// transfer overlapping the previous bank's programming), and one
// request-to-reply latency per request, the least number of status polls
// among them. The latency is measured in the same run: the median of status
// round trips through the serial port code to the simulator on a
// pseudo-terminal.
#include "benchimage.h"
#include "protocol.h"
#include "serialport.h"
#include "stationrun.h"
#include "virtualupdate.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace quillmar;

namespace {

using Ms = std::chrono::duration<double, std::milli>;

// The device's floor for an image of `size` bytes, every request costing
// `latency` and every busy time the device model's.
Ms DeviceFloor(quint32 size, const DeviceTiming &device, Ms latency)
{
    const Ms erase = device.eraseTime, commit = device.commitTime, check = device.checkTime;
    Ms t = Ms(500) + latency * 2; // EnterBoot and the poll that finds the boot loader
    t += latency * 2;             // SetParams, EraseFlash
    t = std::max(t, t + erase) + latency;
    Ms slotFree[2] = {Ms(0), Ms(0)};
    quint32 left = size;
    for (int bank = 0;; ++bank) {
        const quint32 k = std::min(BankSize, left);
        left -= k;
        Ms &slot = slotFree[bank % 2];
        t = std::max(t, slot) + latency;   // the poll that finds the slot free
        const quint32 frames = k / 50 + 1; // the last one short, or empty
        t += latency * double(frames + 2); // BankBegin, the data frames, BankEnd
        slot = t + commit;
        if (k < BankSize)
            break;
    }
    t = std::max(t, slotFree[0]) + latency;
    t = std::max(t, slotFree[1]) + latency;
    t += Ms(200) + latency; // VerifyCrc
    return t + check + latency;
}

// The median round trip of a status request to the simulated device on a
// pseudo-terminal, through the same serial port code the tool uses.
Ms MeasuredLatency(const QString &sim, const QStringList &deviceArgs)
{
    QProcess server;
    server.start(sim, QStringList(deviceArgs) << QStringLiteral("--pty"));
    if (!server.waitForReadyRead(5000))
        return Ms(0);
    const QString path = QString::fromLocal8Bit(server.readLine()).trimmed();
    SerialPort port;
    std::vector<double> trips;
    if (port.Open(path) && port.Configure(300)) {
        for (int i = 0; i < 200; ++i) {
            BootFrame frame = BootFrame::getStatus(0);
            port.Purge();
            const auto start = std::chrono::steady_clock::now();
            port.Write(frame.bytes.data(), frame.length);
            if (port.waitForBytes(CompleteReplyLength(RequestCode::GetStatus), std::chrono::milliseconds(100)))
                trips.push_back(Ms(std::chrono::steady_clock::now() - start).count());
        }
        port.Close();
    }
    server.kill();
    server.waitForFinished();
    if (trips.empty())
        return Ms(0);
    std::nth_element(trips.begin(), trips.begin() + qsizetype(trips.size() / 2), trips.end());
    return Ms(trips[trips.size() / 2]);
}

} // namespace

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
    const QCommandLineOption pollOption(QStringLiteral("poll"), QStringLiteral("the third row's --poll"),
                                        QStringLiteral("MS"), QStringLiteral("20"));
    const QCommandLineOption triesOption(QStringLiteral("tries"),
                                         QStringLiteral("runs of a pace until one writes the image whole"),
                                         QStringLiteral("N"), QStringLiteral("3"));
    parser.addOptions({sizeOption, answerOption, commitOption, ttyOption, pollOption, triesOption});
    parser.process(app);

    const quint32 size = parser.value(sizeOption).toUInt();
    const double answerMs = parser.value(answerOption).toDouble();
    const int commitMs = parser.value(commitOption).toInt();
    const int tries = parser.value(triesOption).toInt();
    const int pollMs = parser.value(pollOption).toInt();
    if (size == 0 || answerMs <= 0 || commitMs < 0 || tries < 1 || pollMs < 10 || pollMs > 1000) {
        std::fprintf(stderr, "bench_replypace: bad --size, --answer-ms, --commit-ms, --poll or --tries\n");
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
    const QStringList deviceArgs{QStringLiteral("--answer-ms"), parser.value(answerOption),
                                 QStringLiteral("--commit-ms"), QString::number(commitMs)};
    const QStringList simArgs = QStringList{QStringLiteral("--tty"), parser.value(ttyOption)} + deviceArgs;
    const Ms latency = MeasuredLatency(QStringLiteral(QUILLMAR_SIM), deviceArgs);
    if (latency <= Ms(0)) {
        std::fprintf(stderr, "bench_replypace: the simulated device on a pseudo-terminal did not answer\n");
        return 1;
    }
    const double deviceFloor = DeviceFloor(size, device, latency).count() / 1000;
    const double fixedFloor =
        std::chrono::duration<double>(RunVirtualUpdate(image.bytes(), device, LineTiming{Pace::Fixed, {}}).slept)
            .count();

    std::printf("image %u bytes; device answers in %g ms, programs a bank in %d ms\n", size, answerMs, commitMs);
    std::printf(
        "request-to-reply latency %.2f ms (median of 200 status round trips); fixed floor %.2f s, device's "
        "floor %.2f s\n\n",
        latency.count(), fixedFloor, deviceFloor);
    std::printf(
        "row          wall s   update s  virtual s  /fixed floor  /device floor  boards/h/slot  outcome      "
        "byte-exact  lost frames\n");
    struct Row
    {
        const char *name;
        Pace pace;
        QStringList flashArgs;
        double wall = 0;
        double update = 0;
        double ideal = 0;
        bool exact = false;
    };
    const QString poll = QString::number(pollMs);
    Row rows[] = {
        {"fixed", Pace::Fixed, {QStringLiteral("--pace"), QStringLiteral("fixed")}},
        {"reply", Pace::Reply, {QStringLiteral("--pace"), QStringLiteral("reply")}},
        {"reply+poll",
         Pace::Reply,
         {QStringLiteral("--pace"), QStringLiteral("reply"), QStringLiteral("--poll"), poll}},
    };
    StationRun station(QStringLiteral(QUILLMAR_SIM), QStringLiteral(QUILLMAR_FLASH));
    bool allGood = true;
    for (Row &row : rows) {
        LineTiming timing{row.pace, {}};
        if (row.flashArgs.contains(QStringLiteral("--poll")))
            timing.poll = std::chrono::milliseconds(pollMs);
        row.ideal = RunVirtualUpdate(image.bytes(), device, timing).elapsed.count();
        // An update that lost a bank to a stall of the machine is shorter and
        // no update at all: such a try is shown and the row tried again.
        for (int attempt = 1; attempt <= tries && !row.exact; ++attempt) {
            const QString dump =
                image.scratchPath(QStringLiteral("flash-%1-%2.bin").arg(QLatin1String(row.name)).arg(attempt));
            if (!station.run(simArgs,
                             QStringList(row.flashArgs) << QStringLiteral("--progress") << QStringLiteral("none"),
                             image.path(), dump)) {
                std::printf("%-10s  did not finish\n%s\n", row.name, qPrintable(station.errorTail()));
                return 1;
            }
            row.wall = station.wallSeconds();
            row.exact = image.matches(dump);
            const AdapterResult result = station.adapters().value(0);
            row.update = result.seconds;
            const QString outcome =
                result.outcome.isEmpty() ? QStringLiteral("exit %1").arg(station.exitCode()) : result.outcome;
            std::printf("%-10s  %7.2f  %8.2f  %9.2f  %12.3f  %13.3f  %13.0f  %-12s %-10s  %d\n", row.name, row.wall,
                        row.update, row.ideal, row.update / fixedFloor, row.update / deviceFloor,
                        row.update > 0 ? 3600 / row.update : 0.0, qPrintable(outcome), row.exact ? "yes" : "NO",
                        station.lostFrames());
            std::fflush(stdout);
        }
        allGood = allGood && row.exact;
    }
    std::printf("\nreply / fixed    %.3f wall, %.3f as the tool timed it, %.3f in virtual time\n",
                rows[1].wall / rows[0].wall, rows[1].update / rows[0].update, rows[1].ideal / rows[0].ideal);
    std::printf(
        "reply with --poll %d / device's floor    %.3f as the tool timed it (goal <= 1.10), %.3f in virtual "
        "time\n",
        pollMs, rows[2].update / deviceFloor, rows[2].ideal / deviceFloor);
    return allGood ? 0 : 1;
}
