#include "boardnumbers.h"
#include "flashrecord.h"
#include "image.h"
#include "recordslocation.h"
#include "recordsstore.h"
#include "throwawaypostgres.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace quillmar;

namespace {

// The test program run as one of the racing processes: `--take LOCATION POOL
// MAX THREADS EACH`. Each thread takes EACH numbers on a connection of its
// own; the numbers are printed one a line, and any failure ends it with 1.
constexpr const char *kTakerMode = "--take";

constexpr quint64 kInt64Max = quint64(std::numeric_limits<qint64>::max());

int Taker(const QStringList &arguments)
{
    if (arguments.size() != 5) {
        std::fprintf(stderr, "%s LOCATION POOL MAX THREADS EACH\n", kTakerMode);
        return 2;
    }
    QString error;
    const auto where = ParseRecordsLocation(arguments[0], &error);
    if (!where) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    const QString &pool = arguments[1];
    const quint64 max = arguments[2].toULongLong();
    const int threads = arguments[3].toInt();
    const int each = arguments[4].toInt();
    std::mutex lock;
    std::vector<quint64> numbers;
    QStringList failures;
    std::vector<std::thread> takers;
    takers.reserve(size_t(threads));
    for (int t = 0; t < threads; ++t) {
        takers.emplace_back([&] {
            RecordsStore store;
            QString why;
            std::vector<quint64> mine;
            if (store.open(*where, &why)) {
                for (int i = 0; i < each; ++i) {
                    const TakenNumber taken = store.takeNumber(pool, max, &why);
                    if (taken.kind != TakenNumber::Kind::Taken) {
                        why = QStringLiteral("take %1 of %2: kind %3 %4")
                                  .arg(i + 1)
                                  .arg(each)
                                  .arg(int(taken.kind))
                                  .arg(why);
                        break;
                    }
                    mine.push_back(taken.number);
                }
            }
            std::lock_guard guard(lock);
            numbers.insert(numbers.end(), mine.begin(), mine.end());
            if (int(mine.size()) != each)
                failures << why;
        });
    }
    for (std::thread &t : takers)
        t.join();
    for (const quint64 n : numbers)
        std::printf("%llu\n", static_cast<unsigned long long>(n));
    if (!failures.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(failures.join(QLatin1Char('\n'))));
        return 1;
    }
    return 0;
}

FlashRecord Flashed(const QString &board, std::optional<quint64> serial)
{
    FlashRecord r = NewFlashRecord();
    r.port = QStringLiteral("ttyACM0");
    r.boardNumber = 1;
    r.boardId = board;
    r.imagePath = QStringLiteral("/srv/images/app.hex");
    r.imageCrc = 0xBEEF;
    r.format = QStringLiteral("ihex");
    r.serialNumber = serial;
    FinishFlashRecord(r, UpdateOutcome::Flashed);
    return r;
}

} // namespace

class TestNumberPool : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void takersRace_data();
    void takersRace();
    void pools_data();
    void pools();
    void topOfTheRange_data();
    void topOfTheRange();
    void numberedRecord_data();
    void numberedRecord();
    void stopCutsAWaitingTake_data();
    void stopCutsAWaitingTake();
    void stopCutsANumberingWait_data();
    void stopCutsANumberingWait();

private:
    // A store of its own for the running test: an SQLite file, or a fresh
    // database on the one server. Empty (and the test skipped) without a
    // server.
    QString freshStore(bool postgres);
    static void addStores();

    QTemporaryDir m_dir;
    std::optional<ThrowawayPostgres> m_server;
    int m_stores = 0;
};

void TestNumberPool::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_server.emplace();
    if (!m_server->isRunning())
        qWarning("PostgreSQL rows skipped: %s", qPrintable(m_server->error()));
}

void TestNumberPool::addStores()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgres") << true;
}

QString TestNumberPool::freshStore(bool postgres)
{
    const QString name = QStringLiteral("store%1").arg(++m_stores);
    if (!postgres)
        return m_dir.filePath(name + QStringLiteral(".sqlite"));
    if (!m_server->isRunning())
        return {};
    m_server->psql(QStringLiteral("CREATE DATABASE ") + name);
    return QStringLiteral("postgresql://postgres@/%1?host=%2").arg(name, m_server->socketDirectory());
}

void TestNumberPool::takersRace_data()
{
    addStores();
}

// Processes of threads, each thread on a connection of its own, take from
// one pool at once: every number is given once, and, since the pool holds
// exactly as many as they take, none is skipped (a taker would come away
// with nothing).
void TestNumberPool::takersRace()
{
    QFETCH(bool, postgres);
    const QString text = freshStore(postgres);
    if (text.isEmpty())
        QSKIP(qPrintable(m_server->error()));
    constexpr int kProcesses = 3;
    constexpr int kThreads = 8;
    constexpr int kEach = 100;
    constexpr quint64 kFirst = 1000;
    constexpr quint64 kLast = kFirst + quint64(kProcesses) * kThreads * kEach - 1;
    QString error;
    const auto where = ParseRecordsLocation(text, &error);
    QVERIFY2(where, qPrintable(error));
    RecordsStore store;
    QVERIFY2(store.open(*where, &error), qPrintable(error));
    QCOMPARE(store.makeNumberPool(QStringLiteral("line"), kFirst, &error), PoolMade::Made);

    std::vector<std::unique_ptr<QProcess>> takers;
    for (int p = 0; p < kProcesses; ++p) {
        takers.push_back(std::make_unique<QProcess>());
        takers.back()->start(QCoreApplication::applicationFilePath(),
                             {QString::fromLatin1(kTakerMode), text, QStringLiteral("line"), QString::number(kLast),
                              QString::number(kThreads), QString::number(kEach)});
    }
    std::vector<quint64> numbers;
    for (const auto &taker : takers) {
        QVERIFY(taker->waitForFinished(120000));
        const QString said = QString::fromLocal8Bit(taker->readAllStandardError());
        QVERIFY2(taker->exitStatus() == QProcess::NormalExit && taker->exitCode() == 0, qPrintable(said));
        for (const QByteArray &line : taker->readAllStandardOutput().split('\n')) {
            if (!line.isEmpty())
                numbers.push_back(line.toULongLong());
        }
    }
    std::sort(numbers.begin(), numbers.end());
    const auto twice = std::adjacent_find(numbers.begin(), numbers.end());
    if (twice != numbers.end())
        QFAIL(qPrintable(QStringLiteral("%1 given twice").arg(*twice)));
    QCOMPARE(numbers.size(), size_t(kLast - kFirst + 1));
    QCOMPARE(numbers.front(), kFirst);
    QCOMPARE(numbers.back(), kLast);
    QCOMPARE(store.takeNumber(QStringLiteral("line"), kLast, &error).kind, TakenNumber::Kind::UsedUp);
    QCOMPARE(store.nextNumber(QStringLiteral("line"), &error).value_or(0), kLast + 1);
}

void TestNumberPool::pools_data()
{
    addStores();
}

void TestNumberPool::pools()
{
    QFETCH(bool, postgres);
    const QString text = freshStore(postgres);
    if (text.isEmpty())
        QSKIP(qPrintable(m_server->error()));
    QString error;
    RecordsStore store;
    QVERIFY2(store.open(*ParseRecordsLocation(text, &error), &error), qPrintable(error));
    const QString line = QStringLiteral("line");
    const auto take = [&](quint64 max) { return store.takeNumber(line, max, &error); };

    // No pool: nothing to take, and no error either.
    QVERIFY(!store.nextNumber(line, &error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(take(100).kind, TakenNumber::Kind::NoPool);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // A pool is made once; making or ensuring it again leaves it as it is.
    QCOMPARE(store.makeNumberPool(line, 5000, &error), PoolMade::Made);
    QCOMPARE(store.makeNumberPool(line, 7, &error), PoolMade::Exists);
    QVERIFY2(store.ensureNumberPool(line, &error), qPrintable(error));
    QCOMPARE(store.nextNumber(line, &error), std::optional<quint64>(5000));

    QCOMPARE(take(5001).number, quint64(5000));
    QCOMPARE(take(5001).number, quint64(5001));
    // Past the caller's largest: nothing given, the pool unchanged, and a
    // caller that holds larger numbers goes on from there.
    const TakenNumber usedUp = take(5001);
    QCOMPARE(usedUp.kind, TakenNumber::Kind::UsedUp);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(store.nextNumber(line, &error), std::optional<quint64>(5002));
    const TakenNumber more = take(99999);
    QCOMPARE(more.kind, TakenNumber::Kind::Taken);
    QCOMPARE(more.number, quint64(5002));

    // A pool ensured where there was none starts at 1.
    QVERIFY2(store.ensureNumberPool(QStringLiteral("fresh"), &error), qPrintable(error));
    QCOMPARE(store.takeNumber(QStringLiteral("fresh"), 1, &error).number, quint64(1));
    QCOMPARE(store.takeNumber(QStringLiteral("fresh"), 1, &error).kind, TakenNumber::Kind::UsedUp);
}

void TestNumberPool::topOfTheRange_data()
{
    addStores();
}

// Numbers are BIGINT: a pool cannot start past it, and its last number moves
// it no further, whatever the caller could hold.
void TestNumberPool::topOfTheRange()
{
    QFETCH(bool, postgres);
    const QString text = freshStore(postgres);
    if (text.isEmpty())
        QSKIP(qPrintable(m_server->error()));
    QString error;
    RecordsStore store;
    QVERIFY2(store.open(*ParseRecordsLocation(text, &error), &error), qPrintable(error));

    QCOMPARE(store.makeNumberPool(QStringLiteral("past"), kInt64Max + 1, &error), PoolMade::Failed);
    QVERIFY(!error.isEmpty());
    QVERIFY(!store.nextNumber(QStringLiteral("past"), &error));

    const QString top = QStringLiteral("top");
    QCOMPARE(store.makeNumberPool(top, kInt64Max - 1, &error), PoolMade::Made);
    const TakenNumber last = store.takeNumber(top, std::numeric_limits<quint64>::max(), &error);
    QVERIFY2(last.kind == TakenNumber::Kind::Taken, qPrintable(error));
    QCOMPARE(last.number, kInt64Max - 1);
    const TakenNumber none = store.takeNumber(top, std::numeric_limits<quint64>::max(), &error);
    QVERIFY2(none.kind == TakenNumber::Kind::UsedUp, qPrintable(error));
    QCOMPARE(store.nextNumber(top, &error), std::optional<quint64>(kInt64Max));
}

void TestNumberPool::numberedRecord_data()
{
    addStores();
}

// A board's record carries its number, and the number finds that record
// alone, in the history and in the summary.
void TestNumberPool::numberedRecord()
{
    QFETCH(bool, postgres);
    const QString text = freshStore(postgres);
    if (text.isEmpty())
        QSKIP(qPrintable(m_server->error()));
    QString error;
    RecordsStore store;
    QVERIFY2(store.open(*ParseRecordsLocation(text, &error), &error), qPrintable(error));
    // Past 2^53, where a number that went through a double would change.
    constexpr quint64 kSerial = (quint64(1) << 53) + 1;
    const FlashRecord numbered = Flashed(QStringLiteral("A"), kSerial);
    for (const FlashRecord &r : {numbered, Flashed(QStringLiteral("B"), kSerial + 1), Flashed(QStringLiteral("C"), {})})
        QVERIFY2(store.write(r, &error), qPrintable(error));

    RecordsFilter filter;
    filter.serialNumber = kSerial;
    const auto found = store.history(filter, &error);
    QVERIFY2(found, qPrintable(error));
    QCOMPARE(found->size(), 1);
    QCOMPARE(found->first().id, numbered.id);
    QCOMPARE(found->first().serialNumber, std::optional<quint64>(kSerial));
    const auto summary = store.summary(filter, &error);
    QVERIFY2(summary, qPrintable(error));
    QCOMPARE(summary->size(), 1);
    QCOMPARE(summary->first().boards, 1);

    RecordsFilter board;
    board.boardId = QStringLiteral("C");
    const auto unnumbered = store.history(board, &error);
    QVERIFY2(unnumbered && unnumbered->size() == 1, qPrintable(error));
    QVERIFY(!unnumbered->first().serialNumber);
}

void TestNumberPool::stopCutsAWaitingTake_data()
{
    addStores();
}

// A take waiting for the pool's lock (another station's transaction on the
// server, another program's write to the file) ends at a stop, not at the
// database's own time-outs, and the pool gives nothing meanwhile.
void TestNumberPool::stopCutsAWaitingTake()
{
    QFETCH(bool, postgres);
    if (postgres && !m_server->isRunning())
        QSKIP(qPrintable(m_server->error()));
    // On the server's own database: the holder below is a psql there.
    const QString text = postgres ? m_server->uri() : freshStore(false);
    const QString pool = QStringLiteral("held");
    QString error;
    RecordsStore store;
    QVERIFY2(store.open(*ParseRecordsLocation(text, &error), &error), qPrintable(error));
    QVERIFY2(store.ensureNumberPool(pool, &error), qPrintable(error));

    const QString holderName = QUuid::createUuid().toString();
    QProcess psql;
    if (postgres) {
        m_server->startPsql(psql, QStringLiteral("BEGIN; SELECT next_number FROM number_pools WHERE name = '%1'"
                                                 " FOR UPDATE; SELECT pg_sleep(30)")
                                      .arg(pool));
        QTRY_COMPARE(m_server->psql(QStringLiteral("SELECT count(*) FROM pg_stat_activity"
                                                   " WHERE wait_event = 'PgSleep'")),
                     QStringLiteral("1"));
    } else {
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), holderName);
        holder.setDatabaseName(text);
        QVERIFY(holder.open());
        QSqlQuery hold(holder);
        QVERIFY2(hold.exec(QStringLiteral("BEGIN IMMEDIATE")), qPrintable(hold.lastError().text()));
    }

    store.shorten(std::chrono::milliseconds(300));
    const TakenNumber taken = store.takeNumber(pool, 100, &error);
    QCOMPARE(taken.kind, TakenNumber::Kind::Failed);
    QVERIFY2(error.contains(postgres ? QLatin1String("no answer from the server")
                                     : QLatin1String("for another program's lock")),
             qPrintable(error));

    if (postgres) {
        m_server->psql(
            QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                           " WHERE wait_event = 'PgSleep'"));
        psql.waitForFinished(10000);
        // The cut take's backend goes on once the lock is free: whatever it
        // does is done when it is gone.
        QTRY_COMPARE(m_server->psql(QStringLiteral("SELECT count(*) FROM pg_stat_activity"
                                                   " WHERE application_name = 'quillmar'")),
                     QStringLiteral("0"));
    } else {
        QSqlDatabase::database(holderName).close();
        QSqlDatabase::removeDatabase(holderName);
    }
    RecordsStore after;
    QVERIFY2(after.open(*ParseRecordsLocation(text, &error), &error), qPrintable(error));
    QCOMPARE(after.nextNumber(pool, &error), std::optional<quint64>(1));
}

void TestNumberPool::stopCutsANumberingWait_data()
{
    QTest::addColumn<bool>("preparing"); // the pool made ready before a run; else a board's take
    QTest::newRow("a board's take") << false;
    QTest::newRow("the pool made ready") << true;
}

// A stop reaches a numbering's wait for a file another program holds locked
// from another thread, as a stop signal does: the wait ends with a refusal
// long before the file's own lock wait would, and the pool is as it was.
void TestNumberPool::stopCutsANumberingWait()
{
    QFETCH(bool, preparing);
    const QString path = freshStore(false);
    QString error;
    const RecordsLocation location = *ParseRecordsLocation(path, &error);
    const QString pool = QStringLiteral("held");
    {
        RecordsStore store;
        QVERIFY2(store.open(location, &error), qPrintable(error));
        if (!preparing)
            QVERIFY2(store.ensureNumberPool(pool, &error), qPrintable(error));
    }
    const QString holderName = QUuid::createUuid().toString();
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), holderName);
        holder.setDatabaseName(path);
        QVERIFY(holder.open());
        QSqlQuery hold(holder);
        QVERIFY2(hold.exec(QStringLiteral("BEGIN IMMEDIATE")), qPrintable(hold.lastError().text()));
    }

    Image image;
    image.ImageSize = 16;
    std::fill_n(image.ImageBuffer.get(), image.ImageSize, quint8(0xFF));
    const BoardNumbering numbering{NumberPlace{0x100, NumberFormat{}}, pool, location};
    NumberTaker taker(numbering);
    RecordsStore poolStore;
    auto refusal = std::async(std::launch::async, [&]() -> QString {
        if (preparing) {
            const auto refused = PreparePool(numbering, std::nullopt, poolStore);
            return refused ? refused->text : QString();
        }
        auto taken = taker.take(image, 0x100);
        taker.close(); // on the thread that took, as a slot does
        const auto *why = std::get_if<QString>(&taken);
        return why ? *why : QString();
    });
    // Waiting, most likely, by now; a stop just before the wait ends it as well.
    QCOMPARE(refusal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    if (preparing)
        poolStore.shorten(std::chrono::milliseconds(0)); // as a stop signal does, through the session
    else
        taker.cut();
    QCOMPARE(refusal.wait_for(RecordsStore::kBusyTimeout / 2), std::future_status::ready);
    const QString said = refusal.get();
    QVERIFY2(said.startsWith(QLatin1String("numbers unavailable: ")), qPrintable(said));

    QSqlDatabase::database(holderName).close();
    QSqlDatabase::removeDatabase(holderName);
    RecordsStore after;
    QVERIFY2(after.open(location, &error), qPrintable(error));
    QCOMPARE(after.nextNumber(pool, &error), preparing ? std::nullopt : std::optional<quint64>(1));
    // Cut for good: a later take gives nothing, without a look at the file.
    if (!preparing)
        QCOMPARE(std::get<QString>(taker.take(image, 0x100)), QStringLiteral("numbers unavailable: stopped"));
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], kTakerMode) == 0)
        return Taker(QCoreApplication::arguments().mid(2));
    TestNumberPool test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_numberpool.moc"
