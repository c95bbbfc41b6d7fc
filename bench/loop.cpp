// The automatic loop from outside, three figures in one run, each through
// quillmar-sim's ttys and quillmar-flash --loop as an operator runs them:
//
// 1. Detection: from the moment a board answers in its boot loader to the
//    poll that finds it, and to the first EnterBoot the tool sends it, over
//    20 arrivals, one board a run (the simulator's -v log has all three, on
//    its own clock). The loop asks every 500 ms, so the first figure is up
//    to a period; the second adds the update's own start: the port opened
//    for it and the sequence's 500 ms pause before EnterBoot.
// 2. Idle: the tool's CPU time with 8 slots waiting for boards that never
//    come, as a share of one core (user + system from /proc).
// 3. Throughput: boards per hour with 8 slots, against 8 times one slot,
//    the same image and the same boards' coming and going.
#include "benchimage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

using namespace quillmar;

namespace {

const QString kSim = QStringLiteral(QUILLMAR_SIM);
const QString kFlash = QStringLiteral(QUILLMAR_FLASH);

struct Finished
{
    bool ok = false;
    int exitCode = -1;
    double wallSeconds = 0;
    QByteArray out;
    QByteArray err;
};

Finished RunToEnd(const QStringList &args, int limitMs)
{
    QProcess p;
    const auto start = std::chrono::steady_clock::now();
    p.start(kSim, args);
    Finished f;
    f.ok = p.waitForFinished(limitMs) && p.exitStatus() == QProcess::NormalExit;
    f.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!f.ok) {
        p.kill();
        p.waitForFinished();
    }
    f.exitCode = p.exitCode();
    f.out = p.readAllStandardOutput();
    f.err = p.readAllStandardError();
    return f;
}

double Median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    const qsizetype n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// From the simulator's log ("LABEL  MS + board", "LABEL  MS > 01 00 07 ..."):
// milliseconds from the board's arrival to the first request it heard (the
// poll that found it), and to the first EnterBoot; negative while not there.
struct Detection
{
    double poll = -1;
    double enterBoot = -1;
};

Detection DetectionIn(const QByteArray &log)
{
    static const QRegularExpression line(QStringLiteral("^\\S+\\s+([0-9.]+) ([+>]) (.*)$"));
    Detection d;
    double arrived = -1;
    for (const QByteArray &raw : log.split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        if (!m.hasMatch())
            continue;
        const double at = m.captured(1).toDouble();
        if (m.captured(2) == QLatin1String("+")) {
            arrived = at;
            continue;
        }
        if (arrived < 0)
            continue;
        if (d.poll < 0)
            d.poll = at - arrived;
        const QStringList bytes = m.captured(3).split(u' ');
        if (bytes.size() > 2 && bytes[2] == QLatin1String("01")) {
            d.enterBoot = at - arrived;
            break;
        }
    }
    return d;
}

// One board arriving `absentMs` after the start on one adapter, watched
// until the tool sends it EnterBoot; the update is not waited for.
Detection DetectOne(const QString &tty, int absentMs, const QString &image)
{
    QProcess sim;
    sim.start(kSim, {"--tty", tty, "-v", "--boards", QStringLiteral("1:%1:0").arg(absentMs), "--", kFlash, "--loop",
                     "--count", "1", "--no-records", "--quiet", image});
    QByteArray log;
    Detection d;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (d.enterBoot < 0 && std::chrono::steady_clock::now() < until && sim.state() != QProcess::NotRunning) {
        sim.waitForReadyRead(200);
        log += sim.readAllStandardError();
        d = DetectionIn(log);
    }
    sim.terminate();
    if (!sim.waitForFinished(10000)) {
        sim.kill();
        sim.waitForFinished();
    }
    return d;
}

// User + system CPU time of a process, in seconds.
double CpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command's closing parenthesis: state is the 3rd field,
    // utime and stime the 14th and 15th.
    const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (f.size() < 13)
        return -1;
    return double(f[11].toLongLong() + f[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// The process whose parent is `parent` and whose name is `name`, 0 when
// there is none (yet).
qint64 ChildNamed(qint64 parent, const QString &name)
{
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(proc.filePath(pid + QStringLiteral("/stat")));
        if (pid.toLongLong() == 0 || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('(');
        const qsizetype close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> f = text.mid(close + 2).split(' ');
        if (f.size() > 1 && f[1].toLongLong() == parent
            && QString::fromUtf8(text.mid(open + 1, close - open - 1)) == name.left(15))
            return pid.toLongLong();
    }
    return 0;
}

// Boards that ended flashed in a --json run's output.
int FlashedBoards(const QByteArray &json)
{
    int flashed = 0;
    for (const QByteArray &line : json.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QLatin1String("event")).toString() == QLatin1String("result")
            && o.value(QLatin1String("ok")).toBool())
            ++flashed;
    }
    return flashed;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The automatic loop: detection latency, idle CPU with 8 slots, throughput 8 slots against 1."));
    parser.addHelpOption();
    const QCommandLineOption arrivalsOption(QStringLiteral("arrivals"), QStringLiteral("boards for the latency"),
                                            QStringLiteral("N"), QStringLiteral("20"));
    const QCommandLineOption idleOption(QStringLiteral("idle-seconds"), QStringLiteral("how long idle is measured"),
                                        QStringLiteral("S"), QStringLiteral("20"));
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("image size for the throughput"),
                                        QStringLiteral("BYTES"), QStringLiteral("30720"));
    const QCommandLineOption boardsOption(QStringLiteral("boards"),
                                          QStringLiteral("boards per slot for the throughput"), QStringLiteral("N"),
                                          QStringLiteral("2"));
    // Far from the names tests use, so a bench beside a test run takes no lock of theirs.
    const QCommandLineOption ttyOption(QStringLiteral("tty-base"), QStringLiteral("first ttyACM number"),
                                       QStringLiteral("N"), QStringLiteral("200"));
    parser.addOptions({arrivalsOption, idleOption, sizeOption, boardsOption, ttyOption});
    parser.process(app);
    const int arrivals = parser.value(arrivalsOption).toInt();
    const int idleSeconds = parser.value(idleOption).toInt();
    const int boards = parser.value(boardsOption).toInt();
    const int ttyBase = parser.value(ttyOption).toInt();
    const auto tty = [&](int k) { return QStringLiteral("ttyACM%1").arg(ttyBase + k); };

    // 1. Detection: one board a run, each arriving at another point of the
    // poll period (the absences step through 740 ms).
    const BenchImage small(256);
    QList<double> polls;
    QList<double> entries;
    for (int k = 0; k < arrivals; ++k) { // --arrivals 0 leaves it out
        const Detection d = DetectOne(tty(0), 300 + k * 37 % 740, small.path());
        if (d.poll >= 0)
            polls << d.poll;
        if (d.enterBoot >= 0)
            entries << d.enterBoot;
    }
    const auto maxOf = [](const QList<double> &v) { return v.isEmpty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    if (arrivals > 0)
        std::printf(
            "detection over %lld arrivals (of %d): board answering -> the poll that finds it: median %.0f ms, "
            "max %.0f ms;\n  -> its first EnterBoot: median %.0f ms, max %.0f ms\n",
            static_cast<long long>(entries.size()), arrivals, Median(polls), maxOf(polls), Median(entries),
            maxOf(entries));

    // 2. Idle: eight slotCount, no board for an hour.
    {
        QProcess sim;
        sim.start(kSim, {"--tty", tty(10), "--adapters", "8", "--boards", "1:600000:0", "--", kFlash, "--loop", "--all",
                         "--no-records", "--quiet", small.path()});
        qint64 flash = 0;
        for (int i = 0; i < 100 && flash == 0; ++i) {
            QThread::msleep(100);
            flash = ChildNamed(sim.processId(), QStringLiteral("quillmar-flash"));
        }
        QThread::sleep(3); // the slotCount made and polling
        const double before = CpuSeconds(flash);
        const auto start = std::chrono::steady_clock::now();
        QThread::sleep(idleSeconds);
        const double after = CpuSeconds(flash);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double simCpu = CpuSeconds(sim.processId());
        sim.terminate();
        if (!sim.waitForFinished(10000)) {
            sim.kill();
            sim.waitForFinished();
        }
        if (flash == 0 || before < 0 || after < 0)
            std::printf("idle: could not find quillmar-flash under the simulator\n");
        else
            std::printf(
                "idle, 8 slots waiting, %.0f s: quillmar-flash %.2f %% of one core "
                "(the simulator, all its life: %.1f s CPU)\n",
                wall, 100.0 * (after - before) / wall, simCpu);
    }

    // 3. Throughput: the same boards on 1 slot and on 8.
    const BenchImage image(parser.value(sizeOption).toUInt());
    if (boards > 0) {
        std::printf("\nthroughput, %u-byte image, %d boards a slot (away 1000 ms, stay 500 ms, --gap 1000)\n",
                    unsigned(image.bytes().size()), boards);
        std::printf("slots  boards  flashed  wall s   boards/hour  exit\n");
    }
    double single = 0;
    for (const int slotCount : {1, 8}) {
        if (boards == 0) // --boards 0 leaves it out
            break;
        const Finished run =
            RunToEnd({"--tty", tty(slotCount == 1 ? 20 : 30), "--adapters", QString::number(slotCount), "--boards",
                      QStringLiteral("%1:1000:500").arg(boards), "--", kFlash, "--loop", "--all", "--count",
                      QString::number(slotCount * boards), "--gap", "1000", "--no-records", "--json", image.path()},
                     900000);
        const int flashed = FlashedBoards(run.out);
        const double perHour = run.wallSeconds > 0 ? 3600.0 * flashed / run.wallSeconds : 0;
        if (slotCount == 1)
            single = perHour;
        std::printf("%5d  %6d  %7d  %6.1f  %11.0f  %4d", slotCount, slotCount * boards, flashed, run.wallSeconds,
                    perHour, run.exitCode);
        if (slotCount > 1 && single > 0)
            std::printf("   %.3f of %d x one slot", perHour / (slotCount * single), slotCount);
        std::printf("\n");
    }
    return 0;
}
