// The records' cost: one record (started and completed, two transactions)
// written straight to SQLite (WAL, synchronous FULL) and to PostgreSQL on its
// Unix socket, median over 1,000, and its share of a 30 KiB update's ~15 s;
// what an update's own thread pays to hand a record to the writer; the
// summary over 100,000 records (goal: at most 0.2 s), and the report page
// over the same (read and drawn, no goal yet); 8 writers at once into
// one PostgreSQL, 1,000 records each: none lost, none twice, records per
// second. Then a line's records at a million (--million N): the same records
// in an SQLite file and in PostgreSQL, and the reads the command line makes of
// them (--summary whole, over a day and by day and station; --history --limit
// 50, of one board, of one serial number) timed side by side.
//
// Exits non-zero when a record is lost or doubled.
#include "flashrecord.h"
#include "recordslocation.h"
#include "recordsstore.h"
#include "recordswriter.h"
#include "reportpage.h"
#include "throwawaypostgres.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTimeZone>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

using namespace quillmar;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000;
// Fill spreads these over 30 days, one every 25.92 s, and Summary prints the number beside its
// medians.
constexpr int kSummaryRecords = 100000;
constexpr int kWriters = 8;
constexpr double kUpdateSeconds = 15.0; // a 30 KiB image at the boot loader's pace

// A record of an update just begun. Board 7 gets the id SN00000007. Fill and Line overwrite the
// slot, image or station afterwards where they need variety.
FlashRecord SampleRecord(int board)
{
    // Static, so the 30 KiB image is built and hashed on the first call and later calls just copy
    // the result.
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

// Takes a copy, so the caller's samples keep their order. There must be at least one sample, as
// the middle one is read without a check. With an even count it is the upper of the two middle
// values: of 1,000 samples, the one at index 500 after sorting.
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
    // The store is open by now, so the cost of opening it is in no sample. SampleRecord also runs
    // before its clock starts; the two writes and FinishFlashRecord between them are what is
    // timed.
    std::vector<double> samples;
    for (int i = 0; i < kRecords; ++i) {
        FlashRecord r = SampleRecord(i);
        const auto start = Clock::now();
        store.write(r, &error);
        FinishFlashRecord(r, UpdateOutcome::Flashed);
        store.write(r, &error);
        samples.push_back(MsSince(start));
    }
    // The share is taken of 15,000 ms: a median of 3 ms would print as 0.02 %.
    const double ms = MedianMs(samples);
    std::printf("%-28s median %7.3f ms per record (%.4f %% of a %.0f s update)\n", name, ms,
                ms / (kUpdateSeconds * 1000) * 100, kUpdateSeconds);
}

// What the update's thread itself pays: the hand-over to the writer.
void HandOver(const RecordsLocation &where)
{
    // Line passes a spool file and a notice callback in the second and third places; here both are
    // left empty.
    RecordsWriter writer({where, {}, {}, std::chrono::milliseconds(5000)});
    QString error;
    // Comes before the first sample, so the wait for the store to open is not charged to the first
    // record.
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
    // Outside the samples on purpose: what is still queued is waited for here, and the median
    // covers just the started and completed calls and the finishing between them.
    writer.flush();
    std::printf("%-28s median %7.4f ms per record on the update's thread\n", "hand-over to the writer",
                MedianMs(samples));
}

// 100,000 records over 30 days, 8 stations of 4 slots, 5 images, one in
// twenty failing.
bool Fill(RecordsStore &store)
{
    // A fixed seed, so SQLite and PostgreSQL are given the same sequence of images and outcomes
    // and their summaries can be compared.
    QRandomGenerator rng(20261215);
    const QDateTime first = QDateTime(QDate(2026, 11, 15), QTime(6, 0), Qt::UTC);
    const UpdateOutcome failures[] = {UpdateOutcome::BootTimeout, UpdateOutcome::CrcMismatch, UpdateOutcome::Cancelled};
    QString error;
    // One transaction spans the whole loop and is committed in the return statement; a failed
    // write returns before that commit.
    store.database().transaction();
    for (int i = 0; i < kSummaryRecords; ++i) {
        FlashRecord r = SampleRecord(i);
        // Station and slot come from i alone: records 0 to 7 are slot 1 of stations 0 to 7, 8 to
        // 15 are slot 2, and the pattern repeats after 32.
        r.station = QStringLiteral("line-%1").arg(i % 8);
        r.slot = QStringLiteral("pci-0000:00:14.0-usb-0:%1:1.0").arg(i / 8 % 4 + 1);
        // The product reaches about 2.6e11, past 32 bits, hence qint64 before multiplying. Record
        // 1 starts 25 s after the first and record 99,999 starts 2,591,974 s after it, just inside
        // the 30 days.
        r.started = first.addSecs(qint64(i) * 30 * 24 * 3600 / kSummaryRecords);
        const int image = int(rng.bounded(5));
        r.imagePath = QStringLiteral("/srv/images/app-1.%1.hex").arg(image);
        r.imageCrc = quint16(0x1000 + image);
        // A draw of 0 out of 20 makes a failure. The kind of failure is drawn only then, so
        // changing these odds also shifts the images of the records that follow.
        const bool fails = rng.bounded(20) == 0;
        // The end is given as 15 s after the made-up start, so that it belongs to the record's own
        // time and not to the moment of filling.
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
    // Fill runs only if the store opened. Filling is over before the first clock starts, so the
    // timings below are of reads alone.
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
        // -1 tells a read that failed from one that gave no rows.
        rows = result ? result->size() : -1;
    }
    std::printf("%-28s median %7.1f ms over %d records, %lld rows (goal <= 200 ms)\n", name, MedianMs(samples),
                kSummaryRecords, static_cast<long long>(rows));
    // The vector is used again for the report page; without clearing it the summary's times would
    // enter the page's median.
    samples.clear();
    qsizetype bytes = 0;
    for (int run = 0; run < 3; ++run) {
        // Covers both reading the facts and drawing the HTML from them.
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
    // Starts before the threads exist, so the rate includes their start, the opening of the
    // connections and the writers' shutdown.
    const auto start = Clock::now();
    std::vector<std::thread> stations;
    stations.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while threads run. The rest is
        // captured by reference, which holds because the threads are joined before this function
        // returns.
        stations.emplace_back([&, w] {
            // Each station has a spool file of its own, named by w. The writer is destroyed at the
            // end of the lambda, so the join below waits for its destructor too, and the count
            // after it relies on the records having reached the server by then.
            RecordsWriter writer({where, QStringLiteral("%1/spool%2.sqlite").arg(spoolDir).arg(w),
                                  [](const QString &notice) { std::printf("notice: %s\n", qPrintable(notice)); },
                                  std::chrono::milliseconds(1000)});
            for (int i = 0; i < kRecords; ++i) {
                FlashRecord r = SampleRecord(i);
                // The query below picks the records by this slot name. PerRecord and Summary have
                // already written to the same database, under slots that begin with pci-, and
                // those must stay out of the count.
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
    // A lost record lowers both counts; one stored twice under the same id makes the first exceed
    // the second. The condition on ok also leaves out a record that was started but whose
    // completion never arrived.
    const QString counts = server.psql(
        QStringLiteral("SELECT count(*), count(DISTINCT id) FROM records WHERE slot LIKE 'station%' AND ok"));
    // Both places take the same number, giving 8000|8000, to match psql's two columns parted by a
    // bar.
    const QString expected = QStringLiteral("%1|%1").arg(kWriters * kRecords);
    std::printf("%-28s %d writers x %d records in %.2f s: %.0f records/s; stored (all, distinct): %s (%s)\n",
                "PostgreSQL line", kWriters, kRecords, seconds, kWriters * kRecords / seconds, qPrintable(counts),
                counts == expected ? "none lost, none twice" : "MISMATCH");
    return counts == expected;
}

// A line's records over 60 days: 8 stations of 8 slots, 6 images (at two
// start addresses, two in use on a station at a time), one attempt in twenty
// failing and tried once more on the same board, under its number. Half the
// stations read a board id from a scanner; the others know a board by its
// place in the day's run (a run a day, with its own process and boot id).
// Every board has its serial number from one pool. The same seed gives the
// same records, so that both stores hold the same.
class LineRecords
{
public:
    static constexpr int kStations = 8;
    static constexpr int kSlots = 8;
    static constexpr int kDays = 60;
    static constexpr int kImages = 6;
    // Board b, counted from 0, gets this plus b as its serial number; TimeReads works back from it
    // to find a board that exists.
    static constexpr quint64 kFirstNumber = 100000;

    explicit LineRecords(int count) : m_count(count), m_rng(20261231)
    {
        for (int i = 0; i < kImages; ++i)
            m_sha[size_t(i)] = Sha256Hex(QByteArray("image ") + QByteArray::number(i));
        // About 1.05 attempts a board.
        m_step = double(kDays) * 24 * 3600 * 1000 / (count / 1.05);
    }

    static QDateTime first() { return QDateTime(QDate(2026, 10, 1), QTime(6, 0), QTimeZone::utc()); }
    // The board id a scanning station gave the board that got `number`.
    static QString scannedId(quint64 number) { return QStringLiteral("PCB-%1").arg(number, 8, 10, QLatin1Char('0')); }

    // Gives the next record in r, or false once m_count have been made. A second attempt counts as
    // a record but not as a board, and it comes directly after the first attempt. If the count
    // runs out on a failed board, its retry is not given.
    bool next(FlashRecord &r)
    {
        if (m_made == m_count)
            return false;
        ++m_made;
        if (m_retry) {
            // The exchange empties m_retry as it hands the record over, so a retry is given once
            // and the next call moves on to a new board.
            r = *std::exchange(m_retry, std::nullopt);
            return true;
        }
        r = board(m_boards++);
        if (m_rng.bounded(20) == 0) {
            // Copied before either attempt is finished, so the retry shares the board's number,
            // serial number, image and run but takes on no outcome from the first.
            FlashRecord again = r;
            // Needs its own id to be a record of its own. Ids come from createUuid and not from
            // the seeded generator, so they differ between the two stores while the drawn values
            // agree.
            again.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            again.attempt = 2;
            // The first attempt ends less than 9 s after its start, so 20 s keeps the two from
            // overlapping.
            again.started = r.started.addSecs(20);
            finish(r, true);
            // One retry in four fails as well, which makes about one board in eighty fail twice.
            finish(again, m_rng.bounded(4) == 0);
            m_retry = again;
        } else {
            finish(r, false);
        }
        return true;
    }

private:
    // Builds an unfinished record for board b. Station turns fastest, then slot: b = 13 is station
    // 5 and slot index 1, so line-5, ttyACM1 and the adapter serial ending in 41 (5 * 8 + 1). It
    // must be called with b rising, since the run counters below depend on time order.
    FlashRecord board(qint64 b)
    {
        const int station = int(b % kStations);
        FlashRecord r;
        r.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        r.station = QStringLiteral("line-%1").arg(station);
        const int slot = int(b / kStations % kSlots);
        r.slot = QStringLiteral("pci-0000:00:14.0-usb-0:%1:1.0").arg(slot + 1);
        r.slotLabel = QStringLiteral("slot %1").arg(slot + 1);
        r.port = QStringLiteral("ttyACM%1").arg(slot);
        r.adapterSerial = QStringLiteral("205B3A8E4D%1").arg(station * kSlots + slot, 2, 10, QLatin1Char('0'));
        r.operatorName = QStringLiteral("operator%1").arg(station % 3);
        r.started = first().addMSecs(qint64(double(b) * m_step));
        // Counts calendar dates, not spans of 24 hours: the first board is at 06:00, so day 0
        // lasts 18 hours and day 1 begins at midnight UTC.
        const int day = int(first().daysTo(r.started));
        // A reference, so that the reset and the increment below change the station's own counter.
        RunOf &run = m_runs[size_t(station)];
        if (run.day != day)
            run = {day, 0};
        r.boardNumber = ++run.boards;
        // Station and day together give a number no other run has, as the day stays far below
        // 1000: station 3 on day 12 is 23012. The boot id is made from the same two values.
        r.pid = 20000 + station * 1000 + day;
        r.bootId = QStringLiteral("b00710%1-0000-4000-8000-%2").arg(station).arg(day, 12, 10, QLatin1Char('0'));
        r.serialNumber = kFirstNumber + quint64(b);
        // Stations 0 to 3 are the scanning ones; the others leave boardId unset. The serial number
        // must be set first, because the id is made from it.
        if (station < kStations / 2)
            r.boardId = scannedId(*r.serialNumber);
        // The usual image moves on every ten days and differs from station to station: day 25 at
        // station 3 gives (2 + 3) % 6 = 5. One board in five takes the next image instead, here
        // wrapping round to 0.
        int image = (day / 10 + station) % kImages;
        if (m_rng.bounded(5) == 0)
            image = (image + 1) % kImages;
        r.imagePath = QStringLiteral("/srv/images/app-2.%1.hex").arg(image);
        r.imageSize = qint64(30) * 1024;
        r.imageCrc = quint16(0x1000 + image);
        r.imageSha256 = m_sha[size_t(image)];
        r.startAddress = image < 4 ? 0x08004000 : 0x08008000;
        r.format = QStringLiteral("hex");
        r.pace = QStringLiteral("reply");
        r.retries = 1;
        r.toolVersion = QStringLiteral("0.1.0");
        return r;
    }

    // Sets the outcome, an end 6 to just under 9 s after the start, and a log whose last line fits
    // the outcome. A failure costs one more draw than a success, so the order of calls in next()
    // is part of what the seed fixes.
    void finish(FlashRecord &r, bool fails)
    {
        static const UpdateOutcome failures[] = {UpdateOutcome::BootTimeout, UpdateOutcome::CrcMismatch,
                                                 UpdateOutcome::Slot0Busy, UpdateOutcome::EraseTimeout};
        const UpdateOutcome outcome = fails ? failures[m_rng.bounded(4)] : UpdateOutcome::Flashed;
        FinishFlashRecord(r, outcome, r.started.addMSecs(6000 + m_rng.bounded(3000)));
        QList<RecordLogLine> log = {{0, QStringLiteral("boot_entered"), QStringLiteral("Перешли в бут")},
                                    {520, QStringLiteral("image_loaded"), QStringLiteral("Кол-во байт = 30720")},
                                    {1800, QStringLiteral("flash_erased"), QStringLiteral("Память очищена")}};
        if (fails) {
            r.detail = QString(OutcomeWord(outcome));
            log << RecordLogLine{4200, r.detail, r.detail};
        } else {
            log << RecordLogLine{5900, QStringLiteral("flashed"), QStringLiteral("контроллер прошит")};
        }
        r.log = RecordLogText(log);
    }

    struct RunOf
    {
        // Matches no real day, so a station's first board starts a fresh run.
        int day = -1;
        int boards = 0;
    };

    int m_count;
    int m_made = 0;
    qint64 m_boards = 0;
    // Milliseconds from one board's start to the next. A million records are about 952,381 boards
    // over 5,184,000,000 ms, so roughly 5,443 ms each.
    double m_step = 0;
    QRandomGenerator m_rng;
    std::array<QString, kImages> m_sha;
    std::array<RunOf, kStations> m_runs;
    std::optional<FlashRecord> m_retry;
};

// Many rows a statement, one transaction: a million single inserts would
// take an hour.
bool FillLine(RecordsStore &store, int count, QString *error)
{
    constexpr int kBatch = 400; // 400 rows of 36 values: within SQLite's 32,766 bound values
    const QStringList columns = FlashRecordColumns();
    // Makes an INSERT with one group of question marks per row, each as long as the column list.
    // Values are bound by position, so FlashRecordValues must give them in the order of
    // FlashRecordColumns.
    const auto insertOf = [&columns](int rows) {
        const QString row = QStringLiteral("(") + QStringList(columns.size(), QStringLiteral("?")).join(u',') + u')';
        return QStringLiteral("INSERT INTO records (%1) VALUES %2")
            .arg(columns.join(QStringLiteral(", ")), QStringList(rows, row).join(u','));
    };
    QSqlDatabase &db = store.database();
    db.transaction();
    QSqlQuery full(db);
    // Prepared once and executed again for each full batch; a shorter rest has its own statement
    // below.
    full.prepare(insertOf(kBatch));
    LineRecords line(count);
    FlashRecord r;
    QVariantList values;
    int rows = 0;
    bool more = true;
    // Runs one turn past the last record, so that an unfilled batch can still go out. With 1,000
    // records that is 400, 400 and then 200; with a million, 2,500 full batches and an empty last
    // turn that executes nothing.
    while (more) {
        more = line.next(r);
        if (more) {
            values << FlashRecordValues(r);
            ++rows;
        }
        if (rows == kBatch || (!more && rows > 0)) {
            QSqlQuery last(db);
            QSqlQuery &insert = rows == kBatch ? full : last;
            if (rows != kBatch)
                last.prepare(insertOf(rows));
            for (const QVariant &value : values)
                insert.addBindValue(value);
            if (!insert.exec()) {
                *error = insert.lastError().text();
                // Drops the batches already executed too, as they share the one transaction.
                db.rollback();
                return false;
            }
            values.clear();
            rows = 0;
        }
    }
    return db.commit();
}

// One read's result in both stores: index 0 is SQLite, 1 is PostgreSQL, and -1 means it was not
// timed there. The name and goal point at string literals, so they outlive the list in TimeReads.
struct Timed
{
    const char *name;
    double ms[2] = {-1, -1};
    qsizetype rows[2] = {-1, -1};
    const char *goal = "";
};

// A read as the command line makes it (the gone runs of this host looked
// for, as --history and --summary do), median of 5.
void TimeReads(const char *store, const RecordsLocation &where, int count, int column, std::vector<Timed> &table)
{
    RecordsStore reader;
    QString error;
    if (!reader.openForReading(where, &error)) {
        std::printf("%s: %s\n", store, qPrintable(error));
        return;
    }
    // Makes a fresh filter for each read, so that a limit or board set for one does not narrow the
    // next.
    const auto base = [] {
        RecordsFilter f;
        f.goneRunsOf = QSysInfo::machineHostName();
        return f;
    };
    const QDateTime lastDay = LineRecords::first().addDays(LineRecords::kDays - 1);
    // A board of a scanning station's, two thirds of the way in.
    const quint64 someNumber = LineRecords::kFirstNumber + quint64(count) / 3 * 2 / 8 * 8;
    const std::vector<std::pair<const char *, std::function<qsizetype()>>> reads = {
        {"--summary", [&] { return reader.summary(base(), &error).value_or(QList<SummaryRow>{}).size(); }},
        {"--summary --since (a day)",
         [&] {
             RecordsFilter f = base();
             // Day 59 after 1 October 2026 is 29 November; the filter starts at its midnight in
             // UTC and has no upper end.
             f.since = QDateTime(lastDay.date(), QTime(0, 0), QTimeZone::utc());
             return reader.summary(f, &error).value_or(QList<SummaryRow>{}).size();
         }},
        {"--summary --by day,station",
         [&] {
             const SummaryShape shape{.by = {SummaryKey::Day, SummaryKey::Station}};
             return reader.summary(base(), &error, shape).value_or(QList<SummaryRow>{}).size();
         }},
        {"--summary --local-time",
         [&] {
             const SummaryShape shape{.clock = DayClock::Local};
             return reader.summary(base(), &error, shape).value_or(QList<SummaryRow>{}).size();
         }},
        {"--history --limit 50",
         [&] {
             RecordsFilter f = base();
             f.limit = 50;
             return reader.history(f, &error).value_or(QList<FlashRecord>{}).size();
         }},
        {"--history --board ID",
         [&] {
             RecordsFilter f = base();
             // For a million records someNumber is 100000 + 666664 = 766664, so the id is
             // PCB-00766664. Rounding the offset down to a multiple of 8 puts the board on station
             // 0, which scans; a board of stations 4 to 7 would have no id to find.
             f.boardId = LineRecords::scannedId(someNumber);
             return reader.history(f, &error).value_or(QList<FlashRecord>{}).size();
         }},
        {"--history --number N",
         [&] {
             RecordsFilter f = base();
             f.serialNumber = someNumber + 1;
             return reader.history(f, &error).value_or(QList<FlashRecord>{}).size();
         }},
    };
    for (size_t i = 0; i < reads.size(); ++i) {
        // The first store that opens creates the rows and the next fills its own column in them,
        // so the list of reads must have the same order for both.
        if (table.size() <= i)
            table.push_back({reads[i].first});
        std::vector<double> samples;
        for (int run = 0; run < 5; ++run) {
            const auto start = Clock::now();
            table[i].rows[column] = reads[i].second();
            samples.push_back(MsSince(start));
        }
        table[i].ms[column] = MedianMs(samples);
        if (!error.isEmpty())
            std::printf("%s %s: %s\n", store, reads[i].first, qPrintable(error));
    }
    // The goals are tied to positions in the list above: 0 is the whole summary, 4 the history
    // limited to 50. Moving or inserting a read means changing these indexes.
    table[0].goal = "<= 200 ms";
    table[4].goal = "<= 20 ms";
}

bool FillTimed(const char *name, const RecordsLocation &where, int count)
{
    RecordsStore store;
    QString error;
    const auto start = Clock::now();
    if (!store.open(where, &error) || !FillLine(store, count, &error)) {
        std::printf("%s fill: %s\n", name, qPrintable(error));
        return false;
    }
    // Taken before the vacuum and the count, so the printed time is of opening and filling alone.
    const double seconds = MsSince(start) / 1000;
    QSqlQuery query(store.database());
    if (where.kind == RecordsLocation::Kind::Postgres) {
        // A server's autovacuum would have done this long before a line has
        // a million records; a throwaway one has not had the time.
        query.exec(QStringLiteral("SET statement_timeout = 0"));
        // PostgreSQL refuses VACUUM inside a transaction, so this has to follow FillLine's commit.
        // A failure is reported but does not stop the run.
        if (!query.exec(QStringLiteral("VACUUM ANALYZE records")))
            std::printf("%s: VACUUM: %s\n", name, qPrintable(query.lastError().text()));
    }
    // Asks for exactly count records, so the store must have been empty before the fill; main sees
    // to that for both stores.
    if (!query.exec(QStringLiteral("SELECT count(*) FROM records")) || !query.next()
        || query.value(0).toInt() != count) {
        std::printf("%s: not every record stored\n", name);
        return false;
    }
    std::printf("%-28s %d records filled in %.1f s\n", name, count, seconds);
    return true;
}

void PrintReads(const std::vector<Timed> &table, int count)
{
    std::printf("\n%-30s %12s %12s %8s  %s\n", qPrintable(QStringLiteral("over %1 records").arg(count)), "SQLite ms",
                "PostgreSQL", "rows", "goal");
    for (const Timed &t : table) {
        std::printf("%-30s %12.1f %12.1f %8lld  %s\n", t.name, t.ms[0], t.ms[1], static_cast<long long>(t.rows[0]),
                    t.goal);
        // Both stores hold the same made-up line, so a read should find as many rows in each. The
        // table itself shows SQLite's number, and a read not made in PostgreSQL is not compared.
        if (t.rows[1] >= 0 && t.rows[0] != t.rows[1])
            std::printf("  rows differ: SQLite %lld, PostgreSQL %lld\n", static_cast<long long>(t.rows[0]),
                        static_cast<long long>(t.rows[1]));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The records' costs, and their reads at a million records."));
    parser.addHelpOption();
    const QCommandLineOption million(QStringLiteral("million"),
                                     QStringLiteral("Records in the store the reads are timed over (0: none)."),
                                     QStringLiteral("N"), QStringLiteral("1000000"));
    const QCommandLineOption onlyMillion(QStringLiteral("reads-only"),
                                         QStringLiteral("Only the reads over --million N records."));
    const QCommandLineOption keep(QStringLiteral("keep"),
                                  QStringLiteral("The SQLite file of the reads made in FOLDER, and left there."),
                                  QStringLiteral("FOLDER"));
    parser.addOptions({million, onlyMillion, keep});
    parser.process(app);
    // Text that is not a number becomes 0, which skips the large stores.
    const int count = parser.value(million).toInt();
    const bool small = !parser.isSet(onlyMillion);

    QTemporaryDir dir;
    RecordsLocation file;
    file.kind = RecordsLocation::Kind::Sqlite;
    if (small) {
        file.path = dir.filePath(QStringLiteral("one.sqlite"));
        PerRecord("SQLite (WAL, sync FULL)", file);
        HandOver(file);
        // A file apart from one.sqlite, so that the records of PerRecord and HandOver do not add
        // to the 100,000 being summed up.
        file.path = dir.filePath(QStringLiteral("summary.sqlite"));
        Summary("SQLite summary", file);
    }

    ThrowawayPostgres server;
    // The SQLite costs are printed by now, but the reads over --million records are left out as
    // well, since they compare the two stores. The run still counts as a success.
    if (!server.isRunning()) {
        std::printf("PostgreSQL skipped: %s\n", qPrintable(server.error()));
        return 0;
    }
    QString error;
    const auto pg = ParseRecordsLocation(server.uri(), &error);
    // Stays true with --reads-only, where Line does not run and so cannot find a loss.
    bool kept = true;
    if (small) {
        PerRecord("PostgreSQL (Unix socket)", *pg);
        Summary("PostgreSQL summary", *pg);
        kept = Line(server, *pg, dir.path());
    }
    if (count <= 0)
        return kept ? 0 : 1;

    std::printf("\n");
    file.path =
        (parser.isSet(keep) ? QDir(parser.value(keep)) : QDir(dir.path())).filePath(QStringLiteral("line.sqlite"));
    // A file left by an earlier --keep run would add its records to the new ones and fail the
    // exact count in FillTimed.
    QFile::remove(file.path);
    // A database of its own for the same reason: the server's first one already holds the records
    // of the small runs.
    server.psql(QStringLiteral("CREATE DATABASE line"));
    auto linePg = ParseRecordsLocation(
        QString(server.uri()).replace(QStringLiteral("/postgres?"), QStringLiteral("/line?")), &error);
    if (!FillTimed("SQLite file", file, count) || !FillTimed("PostgreSQL", *linePg, count))
        return 1;
    std::vector<Timed> table;
    TimeReads("SQLite", file, count, 0, table);
    TimeReads("PostgreSQL", *linePg, count, 1, table);
    PrintReads(table, count);
    return kept ? 0 : 1;
}
