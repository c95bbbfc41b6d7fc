// The records' cost: one record (started and completed, two transactions)
// written straight to SQLite (WAL, synchronous FULL) and to PostgreSQL on its
// Unix socket, median over 1,000, and its share of a 30 KiB update's ~15 s;
// what an update's own thread pays to hand a record to the writer; the
// summary over 100,000 records (goal: at most 0.2 s), and the report page
// over the same (read and drawn, no goal yet); 8 writers at once into
// one PostgreSQL, 1,000 records each: none lost, none twice, records per
// second.
//
// Exits non-zero when a record is lost or doubled.
#include "flashrecord.h"
#include "recordslocation.h"
#include "recordsstore.h"
#include "recordswriter.h"
#include "reportpage.h"
#include "throwawaypostgres.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace quillmar;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000;
constexpr int kSummaryRecords = 100000;
constexpr int kWriters = 8;
constexpr double kUpdateSeconds = 15.0; // a 30 KiB image at the boot loader's pace

FlashRecord SampleRecord(int board)
{
    static const QByteArray image(qsizetype{30} * 1024, '\x5a');
    static const QString sha = Sha256Hex(image);
    FlashRecord r = NewFlashRecord();
    r.slot = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0");
    r.port = QStringLiteral("ttyACM0");
    r.adapterSerial = QStringLiteral("205B3A8E4D31");
    r.boardNumber = board;
    r.boardId = QStringLiteral("SN%1").arg(board, 8, 10, QLatin1Char('0'));
    r.imagePath = QStringLiteral("/srv/images/app-1.4.hex");
    r.imageSize = image.size();
    r.imageCrc = 0x4B1D;
    r.imageSha256 = sha;
    r.startAddress = 0x08004000;
    r.format = QStringLiteral("hex");
    r.pace = QStringLiteral("fixed");
    r.toolVersion = QStringLiteral("0.1.0");
    return r;
}

double MedianMs(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One record as an update writes it: started, then completed.
void PerRecord(const char *name, const RecordsLocation &where)
{
    RecordsStore store;
    QString error;
    if (!store.open(where, &error)) {
        std::printf("%s: %s\n", name, qPrintable(error));
        return;
    }
    std::vector<double> samples;
    for (int i = 0; i < kRecords; ++i) {
        FlashRecord r = SampleRecord(i);
        const auto start = Clock::now();
        store.write(r, &error);
        FinishFlashRecord(r, UpdateOutcome::Flashed);
        store.write(r, &error);
        samples.push_back(MsSince(start));
    }
    const double ms = MedianMs(samples);
    std::printf("%-28s median %7.3f ms per record (%.4f %% of a %.0f s update)\n", name, ms,
                ms / (kUpdateSeconds * 1000) * 100, kUpdateSeconds);
}

// What the update's thread itself pays: the hand-over to the writer.
void HandOver(const RecordsLocation &where)
{
    RecordsWriter writer({where, {}, {}, std::chrono::milliseconds(5000)});
    QString error;
    writer.waitOpened(&error);
    std::vector<double> samples;
    for (int i = 0; i < kRecords; ++i) {
        FlashRecord r = SampleRecord(i);
        const auto start = Clock::now();
        writer.started(r);
        FinishFlashRecord(r, UpdateOutcome::Flashed);
        writer.completed(r);
        samples.push_back(MsSince(start));
    }
    writer.flush();
    std::printf("%-28s median %7.4f ms per record on the update's thread\n", "hand-over to the writer",
                MedianMs(samples));
}

// 100,000 records over 30 days, 8 stations of 4 slots, 5 images, one in
// twenty failing.
bool Fill(RecordsStore &store)
{
    QRandomGenerator rng(20261215);
    const QDateTime first = QDateTime(QDate(2026, 11, 15), QTime(6, 0), Qt::UTC);
    const UpdateOutcome failures[] = {UpdateOutcome::BootTimeout, UpdateOutcome::CrcMismatch, UpdateOutcome::Cancelled};
    QString error;
    store.database().transaction();
    for (int i = 0; i < kSummaryRecords; ++i) {
        FlashRecord r = SampleRecord(i);
        r.station = QStringLiteral("line-%1").arg(i % 8);
        r.slot = QStringLiteral("pci-0000:00:14.0-usb-0:%1:1.0").arg(i / 8 % 4 + 1);
        r.started = first.addSecs(qint64(i) * 30 * 24 * 3600 / kSummaryRecords);
        const int image = int(rng.bounded(5));
        r.imagePath = QStringLiteral("/srv/images/app-1.%1.hex").arg(image);
        r.imageCrc = quint16(0x1000 + image);
        const bool fails = rng.bounded(20) == 0;
        FinishFlashRecord(r, fails ? failures[rng.bounded(3)] : UpdateOutcome::Flashed, r.started.addSecs(15));
        if (!store.write(r, &error)) {
            std::printf("fill: %s\n", qPrintable(error));
            return false;
        }
    }
    return store.database().commit();
}

void Summary(const char *name, const RecordsLocation &where)
{
    RecordsStore store;
    QString error;
    if (!store.open(where, &error) || !Fill(store)) {
        std::printf("%s: %s\n", name, qPrintable(error));
        return;
    }
    std::vector<double> samples;
    qsizetype rows = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        const auto result = store.summary({}, &error);
        samples.push_back(MsSince(start));
        rows = result ? result->size() : -1;
    }
    std::printf("%-28s median %7.1f ms over %d records, %lld rows (goal <= 200 ms)\n", name, MedianMs(samples),
                kSummaryRecords, static_cast<long long>(rows));
    samples.clear();
    qsizetype bytes = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        const auto facts = ReadReportFacts(store, {}, DayClock::Utc, &error);
        bytes = facts ? ReportHtml(*facts).size() : -1;
        samples.push_back(MsSince(start));
    }
    std::printf("%-28s median %7.1f ms over %d records, a page of %lld KiB\n", "  its report page", MedianMs(samples),
                kSummaryRecords, static_cast<long long>(bytes / 1024));
}

// A line's stations at once: each its own writer (thread and connection).
bool Line(ThrowawayPostgres &server, const RecordsLocation &where, const QString &spoolDir)
{
    const auto start = Clock::now();
    std::vector<std::thread> stations;
    stations.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        stations.emplace_back([&, w] {
            RecordsWriter writer({where, QStringLiteral("%1/spool%2.sqlite").arg(spoolDir).arg(w),
                                  [](const QString &notice) { std::printf("notice: %s\n", qPrintable(notice)); },
                                  std::chrono::milliseconds(1000)});
            for (int i = 0; i < kRecords; ++i) {
                FlashRecord r = SampleRecord(i);
                r.slot = QStringLiteral("station%1").arg(w);
                writer.started(r);
                FinishFlashRecord(r, UpdateOutcome::Flashed);
                writer.completed(r);
            }
        });
    }
    for (std::thread &t : stations)
        t.join();
    const double seconds = MsSince(start) / 1000;
    const QString counts = server.psql(
        QStringLiteral("SELECT count(*), count(DISTINCT id) FROM records WHERE slot LIKE 'station%' AND ok"));
    const QString expected = QStringLiteral("%1|%1").arg(kWriters * kRecords);
    std::printf("%-28s %d writers x %d records in %.2f s: %.0f records/s; stored (all, distinct): %s (%s)\n",
                "PostgreSQL line", kWriters, kRecords, seconds, kWriters * kRecords / seconds, qPrintable(counts),
                counts == expected ? "none lost, none twice" : "MISMATCH");
    return counts == expected;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    RecordsLocation file;
    file.kind = RecordsLocation::Kind::Sqlite;

    file.path = dir.filePath(QStringLiteral("one.sqlite"));
    PerRecord("SQLite (WAL, sync FULL)", file);
    HandOver(file);
    file.path = dir.filePath(QStringLiteral("summary.sqlite"));
    Summary("SQLite summary", file);

    ThrowawayPostgres server;
    if (!server.isRunning()) {
        std::printf("PostgreSQL skipped: %s\n", qPrintable(server.error()));
        return 0;
    }
    QString error;
    const auto pg = ParseRecordsLocation(server.uri(), &error);
    PerRecord("PostgreSQL (Unix socket)", *pg);
    Summary("PostgreSQL summary", *pg);
    return Line(server, *pg, dir.path()) ? 0 : 1;
}
