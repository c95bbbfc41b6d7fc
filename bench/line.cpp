// A production line at scale, on one PostgreSQL server (a throwaway one on a
// Unix socket), in two parts:
//
// 1. Full stations: K station processes at once (quillmar-sim with its
//    simulated adapters around quillmar-flash --loop --all), each in a mount
//    namespace of its own with a private /run/lock, so that their port locks
//    never meet, and tty names of its own. Boards come and go on every slot
//    at a set pace; every board takes its serial number from one pool and
//    every attempt is on the record. A record's latency is from its verdict
//    (the record's ended_at, the tool's clock) to the commit of the
//    transaction that wrote it (the server's commit time stamp).
// 2. Records only: the database traffic of K stations without devices, each
//    a thread with its own NumberTaker and its own RecordsWriter, boards
//    arriving at a line's rate, eight in flight per station: a board takes
//    its number and is recorded as started, and a board's time later it is
//    recorded as flashed; its latency is from RecordsWriter::completed to
//    waitKept's answer.
//
// Both print records written and numbers taken per second, the latency at
// p50 and p99 and the server's CPU (every process of the server, from
// /proc), and check that every number was given once and that every record
// is on the server. Exits non-zero when a check fails.
#include "boardnumbers.h"
#include "flashrecord.h"
#include "recordslocation.h"
#include "recordsstore.h"
#include "recordswriter.h"
#include "throwawaypostgres.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace quillmar;

namespace {

using Clock = std::chrono::steady_clock;

const QString kSim = QStringLiteral(QUILLMAR_SIM);
const QString kFlash = QStringLiteral(QUILLMAR_FLASH);

constexpr quint32 kStart = 0x0800C800; // the tool's default start address
constexpr int kNumberOffset = 0x100;   // the erased place the number goes to (u32le)
constexpr int kSlotsPerStation = 8;    // one simulator holds at most 8 adapters

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

QString LoadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(f.readAll()).section(u' ', 0, 2);
}

// User + system CPU of a process and of its children it has waited for,
// in clock ticks, and its parent; false when it is gone.
bool ProcessTicks(const QString &pid, qint64 *ticks, qint64 *parent)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // After the command's closing parenthesis: the state is field 3, the
    // parent 4, utime, stime, cutime and cstime 14 to 17.
    const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (f.size() < 15)
        return false;
    *parent = f[1].toLongLong();
    *ticks = f[11].toLongLong() + f[12].toLongLong() + f[13].toLongLong() + f[14].toLongLong();
    return true;
}

// The server's CPU seconds so far: its postmaster (which has waited for every
// backend that ended) and every process it runs now.
double ServerCpuSeconds(qint64 postmaster)
{
    qint64 total = 0;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid.toLongLong() == 0)
            continue;
        qint64 ticks = 0;
        qint64 parent = 0;
        if (ProcessTicks(pid, &ticks, &parent) && (pid.toLongLong() == postmaster || parent == postmaster))
            total += ticks;
    }
    return double(total) / double(::sysconf(_SC_CLK_TCK));
}

// The postmaster: the process started with the server's socket folder.
qint64 PostmasterOf(const QString &socketDirectory)
{
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile cmdline(proc.filePath(pid + QStringLiteral("/cmdline")));
        if (pid.toLongLong() == 0 || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        if (!args.isEmpty() && args.first().endsWith("/postgres") && args.contains(QFile::encodeName(socketDirectory)))
            return pid.toLongLong();
    }
    return 0;
}

struct Server
{
    ThrowawayPostgres &pg;
    RecordsLocation location;
    qint64 postmaster = 0;
};

// The share of one core the server used while `work` ran, in per cent.
template <typename Work>
double ServerCpuPercent(const Server &server, Work work)
{
    const double before = ServerCpuSeconds(server.postmaster);
    const auto start = Clock::now();
    work();
    const double wall = SecondsSince(start);
    return wall > 0 ? 100.0 * (ServerCpuSeconds(server.postmaster) - before) / wall : 0;
}

bool MakePool(const RecordsLocation &location, const QString &pool)
{
    RecordsStore store;
    QString error;
    if (!store.open(location, &error) || store.makeNumberPool(pool, 1, &error) != PoolMade::Made) {
        std::printf("pool %s: %s\n", qPrintable(pool), qPrintable(error));
        return false;
    }
    return true;
}

// psql's rows split into their fields.
QList<QStringList> Rows(ThrowawayPostgres &pg, const QString &sql)
{
    QList<QStringList> rows;
    for (const QString &line : pg.psql(sql).split(u'\n', Qt::SkipEmptyParts))
        rows << line.split(u'|');
    return rows;
}

// ---- Part 1: full stations ----

struct StationsSettings
{
    int boardsPerSlot = 4;
    int slotCount = kSlotsPerStation;
    int absentMs = 1000;
    int stayMs = 500;
    QStringList pacing;
    int ttyBase = 160;
    int limitSeconds = 300;
};

// The image every station flashes: random bytes with an erased place for the
// number.
QByteArray StationImage(int size)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator rng(20261231);
    for (char &b : bytes)
        b = char(rng.bounded(256));
    bytes.replace(kNumberOffset, 16, QByteArray(16, '\xFF'));
    return bytes;
}

// The number a board's flash holds at its place, or -1 when any other byte
// differs from the image.
qint64 NumberIn(const QByteArray &flash, const QByteArray &image)
{
    if (flash.size() != image.size())
        return -1;
    QByteArray rest = flash;
    rest.replace(kNumberOffset, 4, image.mid(kNumberOffset, 4));
    if (rest != image)
        return -1;
    qint64 number = 0;
    for (int i = 3; i >= 0; --i)
        number = (number << 8) | quint8(flash.at(kNumberOffset + i));
    return number;
}

QByteArray FileContent(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool FullStations(const Server &server, int run, int stations, const StationsSettings &settings,
                  const QString &imagePath, const QByteArray &image, const QString &dir)
{
    const QString tag = QStringLiteral("line%1-%2").arg(run).arg(stations);
    if (!MakePool(server.location, tag))
        return false;
    const int boardsEach = settings.slotCount * settings.boardsPerSlot;
    std::vector<std::unique_ptr<QProcess>> processes;
    QByteArray load = LoadAverage().toLatin1();
    const double cpu = ServerCpuPercent(server, [&] {
        for (int k = 0; k < stations; ++k) {
            const QString home = QStringLiteral("%1/%2-%3").arg(dir, tag).arg(k);
            QDir().mkpath(home);
            auto p = std::make_unique<QProcess>();
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("XDG_STATE_HOME"), home); // each station's own spool
            p->setProcessEnvironment(environment);
            p->setStandardOutputFile(home + QStringLiteral("/out.jsonl"));
            p->setStandardErrorFile(home + QStringLiteral("/err.txt"));
            QStringList args{
                QStringLiteral("-m"),
                QStringLiteral("--"),
                QStringLiteral("sh"),
                QStringLiteral("-c"),
                QStringLiteral("mount -t tmpfs tmpfs /run/lock && exec \"$0\" \"$@\""),
                kSim,
                QStringLiteral("--tty"),
                QStringLiteral("ttyACM%1").arg(settings.ttyBase + k * kSlotsPerStation),
                QStringLiteral("--adapters"),
                QString::number(settings.slotCount),
                QStringLiteral("--boards"),
                QStringLiteral("%1:%2:%3").arg(settings.boardsPerSlot).arg(settings.absentMs).arg(settings.stayMs),
                QStringLiteral("--flash-out"),
                home + QStringLiteral("/flash"),
                QStringLiteral("--"),
                kFlash,
                QStringLiteral("--loop"),
                QStringLiteral("--all"),
                QStringLiteral("--count"),
                QString::number(boardsEach),
                QStringLiteral("--gap"),
                QStringLiteral("1000"),
                QStringLiteral("--json"),
                QStringLiteral("--progress"),
                QStringLiteral("none"),
                QStringLiteral("--records"),
                server.pg.uri(),
                QStringLiteral("--operator"),
                tag,
                QStringLiteral("--number-at"),
                QStringLiteral("0x%1").arg(kStart + kNumberOffset, 0, 16),
                QStringLiteral("--number-pool"),
                tag};
            args << settings.pacing << imagePath;
            p->start(QStringLiteral("unshare"), args);
            processes.push_back(std::move(p));
        }
        const auto deadline = Clock::now() + std::chrono::seconds(settings.limitSeconds);
        for (auto &p : processes) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (!p->waitForFinished(int(std::max<qint64>(left.count(), 1)))) {
                std::printf("%s: a station overran %d s and was stopped\n", qPrintable(tag), settings.limitSeconds);
                p->kill();
                p->waitForFinished(10000);
            }
        }
    });
    load += " -> " + LoadAverage().toLatin1();

    // What the stations said: every attempt's result, the boards' numbers,
    // the flash of every board that passed.
    int attempts = 0;
    int boards = 0;
    int passed = 0;
    int unrecorded = 0;
    int lostFrames = 0;
    int wrongFlash = 0;
    int failedExits = 0;
    std::vector<qint64> numbers;
    for (int k = 0; k < stations; ++k) {
        const QString home = QStringLiteral("%1/%2-%3").arg(dir, tag).arg(k);
        if (processes[size_t(k)]->exitStatus() != QProcess::NormalExit || processes[size_t(k)]->exitCode() != 0) {
            if (failedExits++ == 0)
                std::printf("%s station %d: %s\n", qPrintable(tag), k,
                            FileContent(home + QStringLiteral("/err.txt")).left(600).constData());
        }
        lostFrames += int(FileContent(home + QStringLiteral("/err.txt")).count("lost data frame"));
        for (const QByteArray &line : FileContent(home + QStringLiteral("/out.jsonl")).split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QLatin1String("event")).toString() != QLatin1String("result"))
                continue;
            ++attempts;
            if (!o.value(QLatin1String("recorded")).toBool())
                ++unrecorded;
            if (!o.value(QLatin1String("final")).toBool())
                continue;
            ++boards;
            if (!o.value(QLatin1String("ok")).toBool())
                continue;
            ++passed;
            const qint64 number = o.value(QLatin1String("number")).toInteger(-1);
            numbers.push_back(number);
            const QString dump = QStringLiteral("%1/flash.%2.%3")
                                     .arg(home, QFileInfo(o.value(QLatin1String("port")).toString()).fileName())
                                     .arg(o.value(QLatin1String("slot_board")).toInt());
            if (NumberIn(FileContent(dump), image) != number)
                ++wrongFlash;
        }
    }
    std::sort(numbers.begin(), numbers.end());
    const bool distinct =
        std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end() && (numbers.empty() || numbers.front() > 0);

    // What the server holds: every attempt completed, none left started,
    // each passed board's number once; and its span and latencies.
    const QString where = QStringLiteral("FROM records WHERE operator = '%1'").arg(tag);
    const QList<QStringList> counts =
        Rows(server.pg, QStringLiteral("SELECT count(*) FILTER (WHERE outcome <> 'started'), count(*) FILTER (WHERE "
                                       "outcome = 'started'), count(*) FILTER (WHERE ok), count(DISTINCT "
                                       "serial_number) FILTER (WHERE ok), extract(epoch FROM "
                                       "max(pg_xact_commit_timestamp(xmin)) - min(started_at::timestamptz)) %1")
                            .arg(where));
    const QList<QStringList> latencies = Rows(
        server.pg,
        QStringLiteral("SELECT 1000 * extract(epoch FROM pg_xact_commit_timestamp(xmin) - ended_at::timestamptz) %1 "
                       "AND outcome <> 'started' AND ended_at IS NOT NULL")
            .arg(where));
    std::vector<double> latency;
    for (const QStringList &row : latencies)
        latency.push_back(row.value(0).toDouble());
    const QStringList c = counts.value(0);
    const int completed = c.value(0).toInt();
    const int leftStarted = c.value(1).toInt();
    const int okRows = c.value(2).toInt();
    const int okNumbers = c.value(3).toInt();
    const double span = c.value(4).toDouble();

    const bool present = completed == attempts && leftStarted == 0 && okRows == passed && okNumbers == passed
                      && unrecorded == 0 && boards == stations * boardsEach;
    const bool exact = distinct && present && wrongFlash == 0;
    std::printf("%8d %5d %6d/%-6d %7.0f %8.2f %9.2f %8.1f %8.1f %7.1f  %s%s%s; load %s\n", stations,
                stations * settings.slotCount, passed, stations * boardsEach, span > 0 ? 3600.0 * boards / span : 0,
                span > 0 ? boards / span : 0, span > 0 ? 2.0 * attempts / span : 0, Percentile(latency, 0.5),
                Percentile(latency, 0.99), cpu, distinct ? "numbers distinct" : "NUMBERS REPEATED",
                present ? ", every record on the server" : ", RECORDS MISSING",
                wrongFlash ? qPrintable(QStringLiteral(", %1 FLASH MISMATCHES").arg(wrongFlash)) : "",
                load.constData());
    if (lostFrames || failedExits || passed != boards)
        std::printf("%8s %d data frames lost, %d boards not flashed, %d stations exited non-zero\n", "", lostFrames,
                    boards - passed, failedExits);
    if (!present)
        std::printf(
            "%8s results %d (boards %d), on the server %d completed, %d left started, %d flashed with %d "
            "numbers, %d results not recorded\n",
            "", attempts, boards, completed, leftStarted, okRows, okNumbers, unrecorded);
    return exact;
}

// ---- Part 2: records only ----

struct RecordsSettings
{
    double rate = 2.0; // boards per second per station
    int seconds = 20;  // of arrivals
};

struct StationFigures
{
    std::vector<double> latencyMs;
    std::vector<double> takeMs;
    std::vector<double> lagMs; // how late each step began against its schedule
    std::vector<quint64> numbers;
    int notKept = 0;
    int noNumber = 0;
    QString error;
    // When the first and the last number came, and the first and the last
    // completed record was kept.
    Clock::time_point firstTake = Clock::time_point::max(), lastTake;
    Clock::time_point firstKept = Clock::time_point::max(), lastKept;
};

// One station's boards: each takes its number and is recorded as started
// when it comes, and is recorded as flashed when the slot's update would end
// (eight slots, so eight boards' arrival times later). The steps run in the
// order they fall due, late ones at once.
void RecordsStation(const RecordsLocation &location, const QString &pool, const QString &slot, const QString &spool,
                    const Image &image, int boards, Clock::duration period, Clock::duration phase,
                    Clock::time_point deadline, std::latch &ready, const Clock::time_point *start,
                    StationFigures &figures)
{
    RecordsWriter writer({location, spool, {}, std::chrono::milliseconds(1000)});
    NumberTaker taker({{kStart + kNumberOffset, {}}, pool, location});
    writer.waitOpened(&figures.error);
    ready.arrive_and_wait();
    const Clock::time_point t0 = *start + phase;
    const Clock::duration update = period * kSlotsPerStation;
    std::vector<FlashRecord> inFlight(static_cast<size_t>(boards));
    int arrived = 0;
    int done = 0;
    while (done < boards && Clock::now() < deadline) {
        const Clock::time_point arrival = t0 + period * arrived;
        const Clock::time_point verdict = t0 + period * done + update;
        const bool arrive = arrived < boards && arrival <= verdict;
        const Clock::time_point due = arrive ? arrival : verdict;
        std::this_thread::sleep_until(due);
        figures.lagMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        if (arrive) {
            FlashRecord &r = inFlight[size_t(arrived++)];
            r = NewFlashRecord();
            r.slot = slot;
            r.port = QStringLiteral("ttyACM0");
            r.boardNumber = arrived;
            r.imagePath = pool;
            r.imageSize = image.ImageSize;
            r.startAddress = kStart;
            const auto before = Clock::now();
            const auto taken = taker.take(image, kStart);
            figures.lastTake = Clock::now();
            figures.firstTake = std::min(figures.firstTake, figures.lastTake);
            // The first take opens the taker's connection: not a take's time.
            if (arrived > 1)
                figures.takeMs.push_back(std::chrono::duration<double, std::milli>(figures.lastTake - before).count());
            if (const auto *board = std::get_if<NumberedBoard>(&taken)) {
                r.serialNumber = board->number;
                figures.numbers.push_back(board->number);
            } else {
                ++figures.noNumber;
                figures.error = std::get<QString>(taken);
            }
            writer.started(r);
        } else {
            FlashRecord &r = inFlight[size_t(done++)];
            FinishFlashRecord(r, UpdateOutcome::Flashed);
            const auto before = Clock::now();
            if (!writer.waitKept(writer.completed(r), r.id))
                ++figures.notKept;
            figures.lastKept = Clock::now();
            figures.firstKept = std::min(figures.firstKept, figures.lastKept);
            figures.latencyMs.push_back(std::chrono::duration<double, std::milli>(figures.lastKept - before).count());
        }
    }
    taker.close();
    writer.finish();
    figures.notKept = std::max(figures.notKept, int(writer.notKept()));
}

bool RecordsOnly(const Server &server, int run, int stations, const RecordsSettings &settings, const QString &dir)
{
    const QString tag = QStringLiteral("rows%1-%2").arg(run).arg(stations);
    if (!MakePool(server.location, tag))
        return false;
    Image image;
    image.ImageSize = 8192;
    std::memset(image.ImageBuffer.get(), 0xFF, image.ImageSize);
    const int boards = std::max(1, int(settings.rate * settings.seconds));
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings.rate));
    const auto deadline = Clock::now() + std::chrono::seconds(settings.seconds + 120);
    std::vector<StationFigures> figures(static_cast<size_t>(stations));
    std::vector<std::thread> threads;
    std::latch ready(stations + 1);
    Clock::time_point start;
    QByteArray load = LoadAverage().toLatin1();
    const double cpu = ServerCpuPercent(server, [&] {
        threads.reserve(size_t(stations));
        for (int k = 0; k < stations; ++k) {
            threads.emplace_back([&, k] {
                RecordsStation(server.location, tag, QStringLiteral("%1-%2").arg(tag).arg(k),
                               QStringLiteral("%1/%2-%3.spool").arg(dir, tag).arg(k), image, boards, period,
                               period * k / stations, deadline, ready, &start, figures[size_t(k)]);
            });
        }
        start = Clock::now() + std::chrono::milliseconds(200);
        ready.arrive_and_wait();
        for (std::thread &t : threads)
            t.join();
    });
    load += " -> " + LoadAverage().toLatin1();

    std::vector<double> latency;
    std::vector<double> take;
    std::vector<double> lag;
    std::vector<quint64> numbers;
    int notKept = 0;
    int noNumber = 0;
    QString error;
    Clock::time_point firstTake = Clock::time_point::max(), lastTake;
    Clock::time_point firstKept = Clock::time_point::max(), lastKept;
    for (const StationFigures &f : figures) {
        firstTake = std::min(firstTake, f.firstTake);
        lastTake = std::max(lastTake, f.lastTake);
        firstKept = std::min(firstKept, f.firstKept);
        lastKept = std::max(lastKept, f.lastKept);
        latency.insert(latency.end(), f.latencyMs.begin(), f.latencyMs.end());
        take.insert(take.end(), f.takeMs.begin(), f.takeMs.end());
        lag.insert(lag.end(), f.lagMs.begin(), f.lagMs.end());
        numbers.insert(numbers.end(), f.numbers.begin(), f.numbers.end());
        notKept += f.notKept;
        noNumber += f.noNumber;
        if (error.isEmpty())
            error = f.error;
    }
    // Over the spans they happened in: the arrivals', and the verdicts' a
    // board's time later; a started record is written as its number is taken.
    const auto perSecond = [](size_t count, Clock::time_point first, Clock::time_point last) {
        const double span = std::chrono::duration<double>(last - first).count();
        return count > 1 && span > 0 ? double(count - 1) / span : 0.0;
    };
    const double takesPerSecond = perSecond(numbers.size(), firstTake, lastTake);
    const double keptPerSecond = perSecond(latency.size(), firstKept, lastKept);
    std::sort(numbers.begin(), numbers.end());
    const qsizetype expected = qsizetype(stations) * boards;
    const bool distinct = std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
    const bool numbered = qsizetype(numbers.size()) == expected;
    const QStringList stored =
        Rows(server.pg, QStringLiteral("SELECT count(*), count(DISTINCT serial_number) FROM records WHERE slot LIKE "
                                       "'%1-%%' AND ok")
                            .arg(tag))
            .value(0);
    // Every board's record, and on them each number given, once.
    const bool present = notKept == 0 && stored.value(0).toLongLong() == expected
                      && stored.value(1).toLongLong() == qsizetype(numbers.size());
    std::printf(
        "%8d %8.1f %8.1f %10.1f %8.1f %8.1f %8.1f %8.1f %7.1f  %s%s%s; load %s\n", stations, stations * settings.rate,
        takesPerSecond, takesPerSecond + keptPerSecond, Percentile(latency, 0.5), Percentile(latency, 0.99),
        Percentile(take, 0.99), Percentile(lag, 0.99), cpu, distinct ? "numbers distinct" : "NUMBERS REPEATED",
        present ? ", every record on the server" : ", RECORDS MISSING",
        numbered ? "" : qPrintable(QStringLiteral(", %1 BOARDS WITHOUT A NUMBER").arg(noNumber)), load.constData());
    if (!distinct || !present || !numbered)
        std::printf("%8s %lld of %lld numbers, %d records not kept, on the server (records, numbers) %s; %s\n", "",
                    static_cast<long long>(numbers.size()), static_cast<long long>(expected), notKept,
                    qPrintable(stored.join(u'/')), qPrintable(error));
    return distinct && present && numbered;
}

QList<int> IntList(const QString &text)
{
    QList<int> values;
    for (const QString &part : text.split(u',', Qt::SkipEmptyParts))
        if (part.toInt() > 0)
            values << part.toInt();
    return values;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A line at scale on one PostgreSQL server: full stations, then the records of many."));
    parser.addHelpOption();
    const QCommandLineOption stationsOption(QStringLiteral("stations"),
                                            QStringLiteral("full stations' counts, comma-separated (none: 0)"),
                                            QStringLiteral("K,..."), QStringLiteral("1,4,8"));
    const QCommandLineOption slotsOption(QStringLiteral("slots"), QStringLiteral("simulated slots a station (1-8)"),
                                         QStringLiteral("N"), QStringLiteral("8"));
    const QCommandLineOption boardsOption(QStringLiteral("boards"), QStringLiteral("boards a slot"),
                                          QStringLiteral("N"), QStringLiteral("4"));
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("the stations' image size"),
                                        QStringLiteral("BYTES"), QStringLiteral("8192"));
    const QCommandLineOption fixedOption(
        QStringLiteral("fixed"), QStringLiteral("the stations at fixed pacing (default: --pace reply --poll 20)"));
    const QCommandLineOption ttyOption(QStringLiteral("tty-base"), QStringLiteral("first ttyACM number"),
                                       QStringLiteral("N"), QStringLiteral("160"));
    const QCommandLineOption writersOption(QStringLiteral("records"),
                                           QStringLiteral("records-only stations' counts, comma-separated (none: 0)"),
                                           QStringLiteral("K,..."), QStringLiteral("16,64,256"));
    const QCommandLineOption rateOption(QStringLiteral("rate"),
                                        QStringLiteral("records only: boards a second a station"), QStringLiteral("R"),
                                        QStringLiteral("2"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("records only: seconds of arrivals a run"),
                                           QStringLiteral("S"), QStringLiteral("20"));
    parser.addOptions({stationsOption, slotsOption, boardsOption, sizeOption, fixedOption, ttyOption, writersOption,
                       rateOption, secondsOption});
    parser.process(app);

    const QList<int> fullCounts = IntList(parser.value(stationsOption));
    const QList<int> recordCounts = IntList(parser.value(writersOption));
    StationsSettings stations;
    stations.slotCount = std::clamp(parser.value(slotsOption).toInt(), 1, kSlotsPerStation);
    stations.boardsPerSlot = std::clamp(parser.value(boardsOption).toInt(), 1, 100);
    stations.ttyBase = parser.value(ttyOption).toInt();
    stations.pacing = parser.isSet(fixedOption) ? QStringList{}
                                                : QStringList{QStringLiteral("--pace"), QStringLiteral("reply"),
                                                              QStringLiteral("--poll"), QStringLiteral("20")};
    RecordsSettings records;
    records.rate = std::clamp(parser.value(rateOption).toDouble(), 0.1, 100.0);
    records.seconds = std::clamp(parser.value(secondsOption).toInt(), 1, 600);
    const int largest = recordCounts.isEmpty() ? 0 : *std::max_element(recordCounts.begin(), recordCounts.end());

    // Two connections a records-only station (its taker and its writer), a
    // full station one a slot and its writer's.
    const int connections =
        std::max(
            {2 * largest, 10 * (fullCounts.isEmpty() ? 0 : *std::max_element(fullCounts.begin(), fullCounts.end()))})
        + 20;
    ThrowawayPostgres pg(ThrowawayPostgres::Listen::Socket,
                         {QStringLiteral("max_connections=%1").arg(std::max(100, connections)),
                          QStringLiteral("track_commit_timestamp=on")});
    if (!pg.isRunning()) {
        std::printf("no PostgreSQL: %s\n", qPrintable(pg.error()));
        return 1;
    }
    QString error;
    const auto location = ParseRecordsLocation(pg.uri(), &error);
    if (!location) {
        std::printf("%s\n", qPrintable(error));
        return 1;
    }
    Server server{pg, *location, PostmasterOf(pg.socketDirectory())};
    if (server.postmaster == 0)
        std::printf("the server's processes not found: its CPU reads 0\n");
    {
        RecordsStore schema; // made once, before the stations open it at once
        if (!schema.open(server.location, &error)) {
            std::printf("records: %s\n", qPrintable(error));
            return 1;
        }
    }
    QTemporaryDir dir;
    bool exact = true;
    std::printf("load average at the start: %s; %ld processors\n", qPrintable(LoadAverage()),
                ::sysconf(_SC_NPROCESSORS_ONLN));

    if (!fullCounts.isEmpty()) {
        const QByteArray image = StationImage(std::clamp(parser.value(sizeOption).toInt(), 1024, 1 << 20));
        const QString imagePath = dir.filePath(QStringLiteral("line.bin"));
        QFile file(imagePath);
        if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
            return 1;
        file.close();
        std::printf(
            "\nfull stations: %d slots each, %d boards a slot (away %d ms, stay %d ms, --gap 1000), "
            "%lld-byte image, %s\n",
            stations.slotCount, stations.boardsPerSlot, stations.absentMs, stations.stayMs,
            static_cast<long long>(image.size()),
            stations.pacing.isEmpty() ? "fixed pacing" : qPrintable(stations.pacing.join(u' ')));
        std::printf("%8s %5s %13s %7s %8s %9s %8s %8s %7s\n", "stations", "slots", "flashed", "boards/h", "takes/s",
                    "records/s", "p50 ms", "p99 ms", "srv CPU%");
        for (qsizetype run = 0; run < fullCounts.size(); ++run)
            exact = FullStations(server, int(run), fullCounts[run], stations, imagePath, image, dir.path()) && exact;
    }
    if (!recordCounts.isEmpty()) {
        std::printf(
            "\nrecords only: %.1f boards a second a station, 8 in flight, %d s of arrivals; latency: "
            "completed to kept\n",
            records.rate, records.seconds);
        std::printf("%8s %8s %8s %10s %8s %8s %8s %8s %7s\n", "stations", "asked/s", "takes/s", "records/s", "p50 ms",
                    "p99 ms", "take p99", "late p99", "srv CPU%");
        for (qsizetype run = 0; run < recordCounts.size(); ++run)
            exact = RecordsOnly(server, int(run), recordCounts[run], records, dir.path()) && exact;
    }
    return exact ? 0 : 1;
}
