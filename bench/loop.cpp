// The automatic loop from outside, three figures in one run, each through
// quillmar-sim's ttys and quillmar-flash --loop as an operator runs them:
//
// 1. Detection: from the moment a board answers in its boot loader to the
//    first EnterBoot the tool sends it, over 20 arrivals on one adapter (the
//    simulator's -v log has both, on its own clock). The loop asks every
//    500 ms and a poll waits 100 ms for its reply, so the median is about
//    half a period plus the reply, the maximum one period plus it.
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

// Milliseconds from each board's arrival to the first EnterBoot after it,
// from the simulator's log: "LABEL  MS + board" and "LABEL  MS > 5a .. 01 ..".
QList<double> DetectionTimes(const QByteArray &log)
{
    static const QRegularExpression line(QStringLiteral("^\\S+\\s+([0-9.]+) ([+>]) (.*)$"));
    QList<double> times;
    double arrived = -1; // none waiting for its EnterBoot
    for (const QByteArray &raw : log.split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        if (!m.hasMatch())
            continue;
        const double at = m.captured(1).toDouble();
        if (m.captured(2) == QLatin1String("+")) {
            arrived = at;
            continue;
        }
        const QStringList bytes = m.captured(3).split(u' ');
        if (arrived >= 0 && bytes.size() > 2 && bytes[2] == QLatin1String("01")) {
            times << at - arrived;
            arrived = -1;
        }
    }
    return times;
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

// The simulator's child running `name`, 0 when there is none (yet).
qint64 ChildNamed(qint64 parent, const QString &name)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(parent));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &pid : children.readAll().split(' ')) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
            if (!pid.trimmed().isEmpty() && comm.open(QIODevice::ReadOnly)
                && QString::fromUtf8(comm.readAll().trimmed()) == name.left(15))
                return pid.trimmed().toLongLong();
        }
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

    // 1. Detection. Boards stay away 1237 ms: no multiple of the poll period,
    // so each arrives at another point of it.
    const BenchImage small(256);
    const Finished detect = RunToEnd({"--tty", tty(0), "-v", "--boards", QStringLiteral("%1:1237:200").arg(arrivals),
                                      "--", kFlash, "--loop", "--count", QString::number(arrivals), "--gap", "500",
                                      "--no-records", "--quiet", small.path()},
                                     arrivals * 15000);
    const QList<double> times = DetectionTimes(detect.err);
    std::printf(
        "detection, board answering -> first EnterBoot, %lld arrivals (exit %d): median %.0f ms, "
        "max %.0f ms\n",
        static_cast<long long>(times.size()), detect.exitCode, Median(times),
        times.isEmpty() ? 0.0 : *std::max_element(times.begin(), times.end()));

    // 2. Idle: eight slotCount, no board for an hour.
    {
        QProcess sim;
        sim.start(kSim, {"--tty", tty(10), "--adapters", "8", "--boards", "1:3600000:0", "--", kFlash, "--loop",
                         "--all", "--no-records", "--quiet", small.path()});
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
    std::printf("\nthroughput, %u-byte image, %d boards a slot (away 1000 ms, stay 500 ms, --gap 500)\n",
                unsigned(image.bytes().size()), boards);
    std::printf("slotCount  boards  flashed  wall s   boards/hour  exit\n");
    double single = 0;
    for (const int slotCount : {1, 8}) {
        const Finished run =
            RunToEnd({"--tty", tty(20), "--adapters", QString::number(slotCount), "--boards",
                      QStringLiteral("%1:1000:500").arg(boards), "--", kFlash, "--loop", "--all", "--count",
                      QString::number(slotCount * boards), "--gap", "500", "--no-records", "--json", image.path()},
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
