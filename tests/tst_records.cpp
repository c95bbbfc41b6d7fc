#include "flashrecord.h"
#include "recordslocation.h"
#include "recordsrender.h"
#include "recordsspool.h"
#include "recordsstore.h"
#include "recordswriter.h"
#include "silentsocket.h"
#include "throwawaypostgres.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quillmar;

namespace {

// A record as a station fills it in for one board.
FlashRecord BoardRecord(const QByteArray &image, int board)
{
    FlashRecord r = NewFlashRecord();
    r.slot = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0");
    r.port = QStringLiteral("ttyACM0");
    r.adapterSerial = QStringLiteral("205B3A8E4D31");
    r.boardNumber = board;
    r.boardId = QStringLiteral("B-%1").arg(board);
    r.operatorName = QStringLiteral("anna");
    r.imagePath = QStringLiteral("/srv/images/app.hex");
    r.imageSize = image.size();
    r.imageCrc = 0xBEEF;
    r.imageSha256 = Sha256Hex(image);
    r.startAddress = 0x08004000;
    r.format = QStringLiteral("ihex");
    r.pace = QStringLiteral("reply");
    r.graceMs = 20;
    r.retries = 2;
    r.attempt = 1;
    r.toolVersion = QStringLiteral("0.1.0");
    return r;
}

// Builds the location directly instead of parsing text, so store tests do not depend on
// ParseRecordsLocation.
RecordsLocation FileLocation(const QString &path)
{
    RecordsLocation l;
    l.kind = RecordsLocation::Kind::Sqlite;
    l.path = path;
    return l;
}

// Looks a record up over a fresh connection, so it sees what was written to the file and not what
// a writer still holds in memory. A failed open, a failed query and an unknown id all give
// nullopt; the open error is printed to tell the first case apart.
std::optional<FlashRecord> ReadBack(const RecordsLocation &location, const QString &id)
{
    RecordsStore store;
    QString error;
    if (!store.open(location, &error)) {
        qWarning() << error;
        return std::nullopt;
    }
    // The empty filter matters: without goneRunsOf the outcome comes back as it is stored, not as
    // a later run would mark it.
    const auto all = store.history({}, &error);
    if (!all)
        return std::nullopt;
    for (const FlashRecord &r : *all) {
        if (r.id == id)
            return r;
    }
    return std::nullopt;
}

// The pid of a process that has just ended.
qint64 GonePid()
{
    QProcess p;
    p.start(QStringLiteral("true"), {});
    p.waitForFinished();
    return p.processId() ? p.processId() : 999999;
}

// Collects a writer's notices from its thread.
struct Notices
{
    // Guards lines, which the writer's thread appends to while the test's thread may be reading.
    std::mutex lock;
    QStringList lines;
    RecordsWriter::Notice callback()
    {
        // The callback holds a pointer to this object, so a Notices has to outlive the writer that
        // uses it. The tests declare it before the writer for that reason.
        return [this](const QString &line) {
            std::lock_guard guard(lock);
            lines << line;
        };
    }
    QStringList taken()
    {
        // Returns a copy and leaves the lines in place, so it can be called twice, as
        // stalledServerSpools does.
        std::lock_guard guard(lock);
        return lines;
    }
};

// Compares a file's bytes before and after reading. A file that cannot be opened gives an empty
// array in place of a hash.
QByteArray FileHash(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Runs statements on an SQLite file through a connection of the test's own.
QString Sqlite(const QString &path, const QStringList &statements)
{
    // Qt keeps connections in a registry by name, so a random name keeps this one apart from the
    // connections the stores have open.
    const QString name = QUuid::createUuid().toString();
    QString answer;
    {
        // The database handle and the queries must be gone before removeDatabase is called, or Qt
        // warns that the connection is still in use. The inner block ends their lives first.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open())
            return db.lastError().text();
        // The result is the first column of the first row from the last statement that returned
        // one. Statements without rows, such as CREATE and INSERT, leave it empty, and an SQL
        // error comes back as its text, so comparing with the expected string also catches
        // failures.
        for (const QString &sql : statements) {
            QSqlQuery q(db);
            if (!q.exec(sql))
                return q.lastError().text();
            if (q.next())
                answer = q.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return answer;
}

} // namespace

class TestRecords : public QObject
{
    Q_OBJECT

private slots:
    void logForm_data();
    void logForm();
    void location_data();
    void location();
    void updateEnds_data();
    void updateEnds();
    void startedRecordOfAGoneRunIsInterrupted_data();
    void startedRecordOfAGoneRunIsInterrupted();
    void hostileBoardIdStoredAsIs();
    void historyAndSummary();
    void csvField_data();
    void csvField();
    void renderings();
    void textFormsWriteControlsOut_data();
    void textFormsWriteControlsOut();
    void summaryCountsBoards_data();
    void summaryCountsBoards();
    void summaryRowIsTheImageBytes_data();
    void summaryRowIsTheImageBytes();
    void firstVersionDatabaseGainsNewColumns();
    void earlierVersionDatabaseKeepsEveryRow_data();
    void earlierVersionDatabaseKeepsEveryRow();
    void unreachableServerSpoolsWithoutPassword();
    void postgresParallelWriters();
    void typedViewAnswersTheExampleQueries();
    void serverMigrationOutwaitsAWriter();
    void postgresOutageEveryRecordOnce();
    void readingWritesNothing_data();
    void readingWritesNothing();
    void lockedFile_data();
    void lockedFile();
    void stalledServerSpools_data();
    void stalledServerSpools();
    void stopCutsTheConnectionWait();
    void spoolDelivered_data();
    void spoolDelivered();
};

void TestRecords::location_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind"); // -1: refused
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("display");

    const int sqlite = int(RecordsLocation::Kind::Sqlite);
    const int pg = int(RecordsLocation::Kind::Postgres);
    QTest::newRow("file") << "/var/lib/line/records.sqlite" << sqlite << "" << -1 << ""
                          << ""
                          << "/var/lib/line/records.sqlite";
    QTest::newRow("tcp") << "postgresql://line@db.example:5433/flash" << pg << "db.example" << 5433 << "line"
                         << "flash"
                         << "postgresql://line@db.example:5433/flash";
    QTest::newRow("socket") << "postgresql://line@/flash?host=/run/postgresql" << pg << "/run/postgresql" << -1
                            << "line"
                            << "flash"
                            << "postgresql://line@/flash?host=/run/postgresql";
    QTest::newRow("password") << "postgres://line:s3cr%40t@db:5432/flash?sslmode=require" << pg << "db" << 5432
                              << "line"
                              << "flash"
                              << "postgresql://line:***@db:5432/flash?sslmode=require";
    QTest::newRow("ipv6") << "postgresql://[::1]:6000/flash" << pg << "::1" << 6000 << ""
                          << "flash"
                          << "postgresql://::1:6000/flash";
    QTest::newRow("bad port") << "postgresql://line:s3cr%40t@db:99999/flash" << -1 << "" << -1 << ""
                              << ""
                              << "";
    QTest::newRow("other scheme") << "mysql://db/flash" << -1 << "" << -1 << ""
                                  << ""
                                  << "";
    // libpq's own word on a URI it cannot read quotes it: the password is masked.
    QTest::newRow("bad escape in the password") << "postgresql://line:s3cr%zz@db/flash" << -1 << "" << -1 << ""
                                                << ""
                                                << "";
    QTest::newRow("unknown parameter") << "postgresql://line:s3cr@db/flash?colour=blue" << -1 << "" << -1 << ""
                                       << ""
                                       << "";
    QTest::newRow("two hosts") << "postgresql://line:s3cr@db1,db2/flash" << -1 << "" << -1 << ""
                               << ""
                               << "";
}

// Goes through the result in stages: a refused text needs an error and nothing more, a file needs
// its kind and display text, and a server has its parts compared too.
void TestRecords::location()
{
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(QString, database);
    QFETCH(QString, display);

    QString error;
    const auto location = ParseRecordsLocation(text, &error);
    if (kind < 0) {
        QVERIFY(!location);
        QVERIFY(!error.isEmpty());
        // Searching for the part before the @ finds the password both in its decoded and in its
        // percent-encoded spelling.
        QVERIFY2(!error.contains(QLatin1String("s3cr")), qPrintable(error));
        return;
    }
    QVERIFY2(location, qPrintable(error));
    QCOMPARE(int(location->kind), kind);
    QCOMPARE(location->displayText(), display);
    // The connection parts mean something for a server only, so the file row ends here.
    if (location->kind != RecordsLocation::Kind::Postgres)
        return;
    QCOMPARE(location->host, host);
    QCOMPARE(location->port, port);
    QCOMPARE(location->user, user);
    QCOMPARE(location->database, database);
    // Holds for the one accepted row that has a password; the others skip the redaction check.
    if (!location->password.isEmpty()) {
        QCOMPARE(location->password, QStringLiteral("s3cr@t"));
        // A server or library may quote the password as typed in the URI or as decoded, so both
        // spellings have to be blanked out of a message.
        QCOMPARE(location->redacted(QStringLiteral("FATAL: password s3cr@t / s3cr%40t")),
                 QStringLiteral("FATAL: password *** / ***"));
    }
}

void TestRecords::updateEnds_data()
{
    QTest::addColumn<UpdateOutcome>("outcome");
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("ok");
    // One outcome of each sort: success, a failure, and a stop by the user. Of these, flashed
    // alone sets ok.
    QTest::newRow("flashed") << UpdateOutcome::Flashed << "flashed" << true;
    QTest::newRow("failed") << UpdateOutcome::CrcMismatch << "crc_mismatch" << false;
    QTest::newRow("cancelled") << UpdateOutcome::Cancelled << "cancelled" << false;
}

// Started before the update, completed after it, through the writer as a
// station uses it; every field read back as written.
void TestRecords::updateEnds()
{
    QFETCH(UpdateOutcome, outcome);
    QFETCH(QString, word);
    QFETCH(bool, ok);

    QTemporaryDir dir;
    const RecordsLocation where = FileLocation(dir.filePath(QStringLiteral("state/records.sqlite")));
    // A known SHA-256 test vector: a million 'a'.
    const QByteArray image(1000000, 'a');
    FlashRecord record = BoardRecord(image, 3);
    {
        RecordsWriter writer({where, {}, {}, std::chrono::milliseconds(5000)});
        QString error;
        QVERIFY2(writer.waitOpened(&error), qPrintable(error));
        writer.started(record);
        writer.flush();

        const auto started = ReadBack(where, record.id);
        QVERIFY(started);
        QCOMPARE(started->outcome, QStringLiteral("started"));
        QVERIFY(!started->ended.isValid());

        FinishFlashRecord(record, outcome, record.started.addMSecs(15250));
        writer.completed(record);
    }
    const auto stored = ReadBack(where, record.id);
    QVERIFY(stored);
    const FlashRecord &r = *stored;
    QCOMPARE(r.outcome, word);
    QCOMPARE(r.ok, ok);
    QCOMPARE(r.imageSha256, QStringLiteral("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
    QCOMPARE(r.imageSize, 1000000);
    QCOMPARE(r.seconds, 15.25);
    QCOMPARE(RecordTimeText(r.started), RecordTimeText(record.started));
    QCOMPARE(RecordTimeText(r.ended), RecordTimeText(record.started.addMSecs(15250)));
    QVERIFY(RecordTimeText(r.ended).endsWith(QLatin1Char('Z')));
    QCOMPARE(RecordTimeText(r.ended).size(), qsizetype(24)); // milliseconds, UTC
    QCOMPARE(r.station, QSysInfo::machineHostName());
    QCOMPARE(r.slot, record.slot);
    QCOMPARE(r.port, record.port);
    QCOMPARE(r.adapterSerial, record.adapterSerial);
    QCOMPARE(r.boardNumber, 3);
    QCOMPARE(r.boardId, QStringLiteral("B-3"));
    QCOMPARE(r.operatorName, QStringLiteral("anna"));
    QCOMPARE(r.imagePath, record.imagePath);
    QCOMPARE(r.imageCrc, quint16(0xBEEF));
    QCOMPARE(r.startAddress, quint32(0x08004000));
    QCOMPARE(r.format, QStringLiteral("ihex"));
    QCOMPARE(r.pace, QStringLiteral("reply"));
    QCOMPARE(r.graceMs, 20);
    QCOMPARE(r.retries, 2);
    QCOMPARE(r.attempt, 1);
    QCOMPARE(r.toolVersion, QStringLiteral("0.1.0"));
    QCOMPARE(r.pid, qint64(QCoreApplication::applicationPid()));
    QCOMPARE(r.bootId, BootId());
}

void TestRecords::startedRecordOfAGoneRunIsInterrupted_data()
{
    // A started record counts as interrupted when it is this host's and either its boot is over or
    // its process is gone. The rows take these conditions one by one.
    QTest::addColumn<bool>("thisHost");
    QTest::addColumn<bool>("processAlive");
    QTest::addColumn<bool>("thisBoot");
    QTest::addColumn<QString>("expected");
    QTest::newRow("killed run") << true << false << true << "interrupted";
    QTest::newRow("run still going") << true << true << true << "started";
    // The pid is alive, yet the record is interrupted: after a reboot the same number can belong
    // to an unrelated process, so the boot id decides first.
    QTest::newRow("before a reboot") << true << true << false << "interrupted";
    // The pid is gone here, but it is a number from another machine, and this host cannot tell
    // whether that run has ended. The record has to stay as it is.
    QTest::newRow("another station's") << false << false << true << "started";
}

void TestRecords::startedRecordOfAGoneRunIsInterrupted()
{
    QFETCH(bool, thisHost);
    QFETCH(bool, processAlive);
    QFETCH(bool, thisBoot);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    const RecordsLocation where = FileLocation(dir.filePath(QStringLiteral("records.sqlite")));
    QProcess alive;
    // Supplies a pid that is certain to be alive. It is started in every row, though some rows do
    // not use it.
    alive.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(alive.waitForStarted());

    FlashRecord record = BoardRecord("image", 1);
    record.pid = processAlive ? alive.processId() : GonePid();
    // Any value other than this boot's id will do, as it is compared for equality with the current
    // one.
    if (!thisBoot)
        record.bootId = QStringLiteral("00000000-0000-0000-0000-000000000000");
    if (!thisHost)
        record.station = QStringLiteral("another-station");
    {
        RecordsStore store; // the killed run wrote its start, and no more
        QString error;
        QVERIFY2(store.open(where, &error), qPrintable(error));
        QVERIFY2(store.write(record, &error), qPrintable(error));
    }
    {
        // Reading shows it as the next run will mark it, and marks nothing.
        RecordsStore reader;
        QString error;
        QVERIFY2(reader.openForReading(where, &error), qPrintable(error));
        // Naming this host in goneRunsOf asks for started records of its ended runs to be shown as
        // interrupted. The change is made in the answer, not in the file.
        RecordsFilter shown;
        shown.goneRunsOf = QSysInfo::machineHostName();
        QCOMPARE(reader.history(shown, &error)->value(0).outcome, expected);
        const auto rows = reader.summary(shown, &error);
        QVERIFY2(rows && rows->size() == 1, qPrintable(error));
        // The summary has to agree with the history: the one attempt is counted under the same
        // word.
        QCOMPARE(rows->first().outcomes, (QMap<QString, qint64>{{expected, 1}}));
        // The same reader without the filter still sees "started", so the reads above did not
        // store the new outcome.
        QCOMPARE(reader.history({}, &error)->value(0).outcome, QStringLiteral("started"));
    }
    {
        // Opening a writer is what marks the records of gone runs. No record is written here, so a
        // change seen afterwards comes from the opening.
        RecordsWriter next({where, {}, {}, std::chrono::milliseconds(5000)});
        QString error;
        QVERIFY2(next.waitOpened(&error), qPrintable(error));
    }
    // The process has to live until the writer has opened, or the "run still going" row would look
    // like a killed one.
    alive.kill();
    alive.waitForFinished();
    const auto stored = ReadBack(where, record.id);
    QVERIFY(stored);
    QCOMPARE(stored->outcome, expected);
    // Neither a started nor an interrupted record may count as a pass.
    QVERIFY(!stored->ok);
}

void TestRecords::hostileBoardIdStoredAsIs()
{
    QTemporaryDir dir;
    const RecordsLocation where = FileLocation(dir.filePath(QStringLiteral("records.sqlite")));
    // Spliced into an SQL string, the quote would end the literal and the rest would run as a
    // statement. Bound as a value, it is text like any other.
    const QString hostile = QStringLiteral("'); DROP TABLE records;--");
    FlashRecord record = BoardRecord("image", 1);
    record.boardId = hostile;
    record.imagePath = QStringLiteral("/tmp/it's \"quoted\".bin");
    FinishFlashRecord(record, UpdateOutcome::Flashed);
    {
        RecordsWriter writer({where, {}, {}, std::chrono::milliseconds(5000)});
        // No started() came before. A completion alone must be enough to store the whole record.
        writer.completed(record);
    }
    RecordsStore store;
    QString error;
    QVERIFY2(store.open(where, &error), qPrintable(error));
    // The same text is used as a filter too, so the reading query has to bind its values just as
    // the writing one does.
    RecordsFilter filter;
    filter.boardId = hostile;
    const auto found = store.history(filter, &error);
    QVERIFY2(found, qPrintable(error));
    QCOMPARE(found->size(), 1);
    QCOMPARE(found->first().boardId, hostile);
    QCOMPARE(found->first().imagePath, record.imagePath);
}

void TestRecords::historyAndSummary()
{
    QTemporaryDir dir;
    RecordsStore store;
    QString error;
    QVERIFY2(store.open(FileLocation(dir.filePath(QStringLiteral("records.sqlite"))), &error), qPrintable(error));

    const QDateTime day1 = QDateTime(QDate(2026, 12, 14), QTime(23, 59, 59, 999), Qt::UTC);
    const QDateTime day2 = QDateTime(QDate(2026, 12, 15), QTime(0, 0), Qt::UTC);
    struct Row
    {
        QDateTime at;
        quint16 crc;
        UpdateOutcome outcome;
        QString board;
    };
    const Row rows[] = {
        {day1, 0x1111, UpdateOutcome::Flashed, QStringLiteral("A")},
        {day1.addSecs(-60), 0x1111, UpdateOutcome::BootTimeout, QStringLiteral("B")},
        {day2, 0x1111, UpdateOutcome::Flashed, QStringLiteral("A")},
        {day2.addSecs(30), 0x1111, UpdateOutcome::Flashed, QStringLiteral("C")},
        {day2.addSecs(60), 0x1111, UpdateOutcome::CrcMismatch, QStringLiteral("D")},
        {day2.addSecs(90), 0x2222, UpdateOutcome::Flashed, QStringLiteral("E")},
    };
    for (const Row &row : rows) {
        FlashRecord r = BoardRecord(row.crc == 0x1111 ? "image" : "another image", 1);
        r.started = row.at;
        r.imageCrc = row.crc;
        r.boardId = row.board;
        FinishFlashRecord(r, row.outcome, row.at.addSecs(15));
        QVERIFY2(store.write(r, &error), qPrintable(error));
    }

    const auto everything = store.history({}, &error);
    QVERIFY2(everything, qPrintable(error));
    QCOMPARE(everything->size(), 6);
    QCOMPARE(everything->first().boardId, QStringLiteral("E")); // newest first
    QCOMPARE(everything->last().boardId, QStringLiteral("B"));

    RecordsFilter since;
    since.since = day2;
    QCOMPARE(store.history(since, &error)->size(), 4);
    RecordsFilter board;
    board.boardId = QStringLiteral("A");
    QCOMPARE(store.history(board, &error)->size(), 2);
    RecordsFilter numbered; // --board '#1': BoardRecord numbers every board 1
    numbered.boardNumber = 1;
    QCOMPARE(store.history(numbered, &error)->size(), 6);
    numbered.boardNumber = 2;
    QCOMPARE(store.history(numbered, &error)->size(), 0);
    RecordsFilter crc;
    crc.imageCrc = 0x2222;
    QCOMPARE(store.history(crc, &error)->size(), 1);
    RecordsFilter newest;
    newest.limit = 2;
    QCOMPARE(store.history(newest, &error)->size(), 2);

    const auto summary = store.summary({}, &error);
    QVERIFY2(summary, qPrintable(error));
    QCOMPARE(summary->size(), 3);
    const SummaryRow &today = summary->at(0);
    QCOMPARE(today.day, QStringLiteral("2026-12-15"));
    QCOMPARE(today.imageCrc, quint16(0x1111));
    QCOMPARE(today.boards, 3); // A, C, D: A flashed the day before counts here too
    QCOMPARE(today.attempts, 3);
    QCOMPARE(today.passed, 2);
    QCOMPARE(today.outcomes.value(QStringLiteral("crc_mismatch")), 1);
    QCOMPARE(summary->at(1).imageCrc, quint16(0x2222));
    QCOMPARE(summary->at(2).day, QStringLiteral("2026-12-14"));
    QCOMPARE(summary->at(2).yield(), 0.5);
}

void TestRecords::csvField_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    // A field with nothing special in it is left unquoted.
    QTest::newRow("plain") << "B-17"
                           << "B-17";
    // Either a comma or a quote makes the field quoted, and the quotes inside are doubled.
    QTest::newRow("comma and quote") << "/img/a,\"b\".hex"
                                     << "\"/img/a,\"\"b\"\".hex\"";
    // The break itself stays as it is; the quotes around the field keep it from ending the row.
    QTest::newRow("line break") << "a\nb"
                                << "\"a\nb\"";
    // A spreadsheet would run a field that starts with an equals sign. The apostrophe in front
    // makes it text, and it goes inside the quotes, which this field needs because of its own.
    QTest::newRow("formula") << "=HYPERLINK(\"http://x\")"
                             << "\"'=HYPERLINK(\"\"http://x\"\")\"";
    // The apostrophe does not bring quotes with it: there is no comma, quote or line break here.
    QTest::newRow("at sign") << "@SUM(A1)"
                             << "'@SUM(A1)";
    // Semicolons and single quotes have no meaning in this CSV, so the text passes unchanged.
    QTest::newRow("sql text") << "'); DROP TABLE records;--"
                              << "'); DROP TABLE records;--";
    // What would drive a terminal is written out; line breaks stay quoted.
    QTest::newRow("escape sequence") << "B-1\x1b]0;owned\x07"
                                     << "B-1\\x1b]0;owned\\x07";
}

void TestRecords::csvField()
{
    QFETCH(QString, text);
    QFETCH(QString, field);
    QCOMPARE(CsvField(text), field);
}

// JSON and CSV carry every column by its stable name, with nulls where the
// record has no value yet.
void TestRecords::renderings()
{
    // An update under way: no end, no duration and no serial number, which gives the null cases
    // below.
    FlashRecord started = BoardRecord("image", 4);
    FlashRecord done = started;
    done.id = QStringLiteral("second");
    // Past 2^53: a number JSON carried as a double would come back changed.
    constexpr quint64 kSerial = (quint64(1) << 53) + 1;
    // The value is 9007199254740993. Doubles of that size are two apart, so a detour through one
    // would end in 992.
    done.serialNumber = kSerial;
    // 14900 ms must appear as 14.9 seconds.
    FinishFlashRecord(done, UpdateOutcome::Flashed, done.started.addMSecs(14900));

    const QJsonObject open = QJsonDocument::fromJson(HistoryJsonLine(started)).object();
    // Equal counts mean that fields without a value are still present, as null, and not left out.
    QCOMPARE(open.keys().size(), FlashRecordColumns().size());
    QCOMPARE(open.value(QStringLiteral("outcome")).toString(), QStringLiteral("started"));
    QVERIFY(open.value(QStringLiteral("ended_at")).isNull());
    QVERIFY(open.value(QStringLiteral("seconds")).isNull());
    const QJsonObject closed = QJsonDocument::fromJson(HistoryJsonLine(done)).object();
    QCOMPARE(closed.value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(closed.value(QStringLiteral("seconds")).toDouble(), 14.9);
    QCOMPARE(closed.value(QStringLiteral("image_crc")).toInt(), 0xBEEF);
    QCOMPARE(closed.value(QStringLiteral("board_id")).toString(), QStringLiteral("B-4"));

    // Header and two records make three lines. Splitting on the line ends works because no field
    // here contains one.
    const QStringList csv = HistoryCsv({done, started}).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(csv.size(), 3);
    QCOMPARE(csv[0], FlashRecordColumns().join(QLatin1Char(',')));
    // Rows keep the order they are passed in, and the id is the first column.
    QVERIFY2(csv[1].startsWith(QLatin1String("second,")), qPrintable(csv[1]));
    // The leading and trailing commas make this match whole cells: outcome and ok stand side by
    // side.
    QVERIFY2(csv[1].contains(QLatin1String(",flashed,true,")), qPrintable(csv[1]));
    QVERIFY2(csv[2].contains(QLatin1String(",started,false,")), qPrintable(csv[2]));
    // The column is looked up by name so that the test holds when columns are added. Splitting a
    // row on commas is fine here, as none of these values has one.
    const qsizetype serialAt = FlashRecordColumns().indexOf(QStringLiteral("serial_number"));
    QCOMPARE(csv[1].split(QLatin1Char(',')).value(serialAt), QString::number(kSerial));
    // The default "missing" tells an empty cell, which is wanted, from a row that is too short to
    // have the cell.
    QCOMPARE(csv[2].split(QLatin1Char(',')).value(serialAt, QStringLiteral("missing")), QString());
    QCOMPARE(closed.value(QStringLiteral("serial_number")).toInteger(), qint64(kSerial));
    QVERIFY(open.value(QStringLiteral("serial_number")).isNull());

    const QStringList text = HistoryText({done, started}).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(text.size(), 3);
    QVERIFY(text[1].contains(QLatin1String("app.hex")));
    QVERIFY(text[1].contains(QLatin1String("BEEF")));
    QVERIFY(text[1].contains(QLatin1String("flashed")));
    // Every cell has a value, so the columns split where two spaces are.
    const QRegularExpression gap(QStringLiteral(" {2,}"));
    // Finds the column from the header, so the two rows below are read at the same position.
    const qsizetype serialColumn = text[0].split(gap).indexOf(QStringLiteral("SERIAL"));
    // indexOf gives -1 for a header that is not there, and the serial is not expected as the first
    // column.
    QVERIFY2(serialColumn > 0, qPrintable(text[0]));
    QCOMPARE(text[1].split(gap).value(serialColumn), QString::number(kSerial));
    // The dash stands in for a missing value. An empty cell would merge two gaps and shift the
    // cells after it.
    QCOMPARE(text[2].split(gap).value(serialColumn), QStringLiteral("-"));

    // The CRC and the address as a person reads them, in the text and CSV
    // alike; JSON keeps the numbers. A board without an id is its number.
    FlashRecord unnamed = done;
    // With the id cleared, the text form has to fall back on board number 4.
    unnamed.boardId.clear();
    unnamed.imageCrc = 0x0A0B;
    unnamed.startAddress = 0x0800C800;
    const QString line = HistoryText({unnamed}).split(QLatin1Char('\n')).at(1);
    // Two spaces on each side show that "#4" is the whole cell.
    QVERIFY2(line.contains(QLatin1String("  #4  ")), qPrintable(line));
    // 0x0A0B keeps its leading zero to fill four digits, and the address is filled to eight with a
    // 0x prefix.
    QVERIFY2(line.contains(QLatin1String("  0A0B  0x0800C800  ")), qPrintable(line));
    QVERIFY2(HistoryCsv({unnamed}).contains(QLatin1String(",0A0B,")), qPrintable(HistoryCsv({unnamed})));
    QVERIFY2(HistoryCsv({unnamed}).contains(QLatin1String(",0x0800C800,")), qPrintable(HistoryCsv({unnamed})));
    const QJsonObject numbers = QJsonDocument::fromJson(HistoryJsonLine(unnamed)).object();
    QCOMPARE(numbers.value(QStringLiteral("image_crc")).toInt(), 0x0A0B);
    QCOMPARE(numbers.value(QStringLiteral("start_address")).toInteger(), 0x0800C800);
}

// Every attempt written as "station/pid/board number/board id/outcome"
// (pid 0: a first-version record, which has none), oldest first; an attempt
// of a board seen before is its next attempt.
void TestRecords::summaryCountsBoards_data()
{
    // In the first row each run has boards 1 to 4, so there are 8 boards. Boards 1, 2 and 3 of
    // each run pass in the end, which is 6, and of these board 2 needed a second try, which leaves
    // 4 first-pass. All 10 attempts are counted.
    QTest::addColumn<QStringList>("attempts");
    QTest::addColumn<int>("boards");
    QTest::addColumn<int>("passed");
    QTest::addColumn<int>("firstPass");
    QTest::addColumn<int>("attemptsCounted");
    // The outcomes other than flashed, as word=count, in alphabetical order and joined by spaces.
    // It is empty when no attempt failed.
    QTest::addColumn<QString>("failedOutcomes");

    // Two runs of four boards each: the board numbers repeat, the boards do
    // not. Two boards pass after a retry, two never do.
    QTest::newRow("two runs with retries")
        << QStringList{"s/100/1//flashed",      "s/100/2//boot_timeout", "s/100/2//flashed",       "s/100/3//flashed",
                       "s/100/4//crc_mismatch", "s/200/1//flashed",      "s/200/2//erase_timeout", "s/200/2//flashed",
                       "s/200/3//flashed",      "s/200/4//boot_timeout"}
        << 8 << 6 << 4 << 10 << "boot_timeout=2 crc_mismatch=1 erase_timeout=1";
    // A board id is the board, whichever run and number it had.
    QTest::newRow("board id across runs")
        << QStringList{"s/100/1/B-7/crc_mismatch", "s/200/1/B-7/flashed", "s/200/2/B-8/flashed"} << 2 << 2 << 1 << 3
        << "crc_mismatch=1";
    // The same run's numbers on two stations are two boards.
    QTest::newRow("two stations") << QStringList{"a/100/1//flashed", "b/100/1//boot_timeout"} << 2 << 1 << 1 << 2
                                  << "boot_timeout=1";
    // Without a pid the run cannot be told: each attempt a board.
    QTest::newRow("first-version records")
        << QStringList{"s/0/1//boot_timeout", "s/0/1//flashed"} << 2 << 1 << 1 << 2 << "boot_timeout=1";
    // A board flashed again after it passed counts once, first-pass.
    QTest::newRow("flashed twice") << QStringList{"s/100/1//flashed", "s/100/1//flashed"} << 1 << 1 << 1 << 2 << "";
}

void TestRecords::summaryCountsBoards()
{
    QFETCH(QStringList, attempts);
    QFETCH(int, boards);
    QFETCH(int, passed);
    QFETCH(int, firstPass);
    QFETCH(int, attemptsCounted);
    QFETCH(QString, failedOutcomes);

    QTemporaryDir dir;
    RecordsStore store;
    QString error;
    QVERIFY2(store.open(FileLocation(dir.filePath(QStringLiteral("records.sqlite"))), &error), qPrintable(error));
    const QDateTime start(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC);
    QHash<QString, int> tries;
    for (qsizetype i = 0; i < attempts.size(); ++i) {
        const QStringList f = attempts[i].split(QLatin1Char('/'));
        FlashRecord r = BoardRecord("image", f[2].toInt());
        r.station = f[0];
        r.pid = f[1].toLongLong();
        r.bootId = QStringLiteral("boot");
        r.boardId = f[3];
        r.attempt = ++tries[f[0] + f[1] + f[2] + f[3]];
        r.started = start.addSecs(60 * i);
        const QList<UpdateOutcome> outcomes = AllOutcomes();
        const auto outcome = std::ranges::find_if(outcomes, [&](UpdateOutcome o) { return OutcomeWord(o) == f[4]; });
        FinishFlashRecord(r, *outcome, r.started.addSecs(15));
        QVERIFY2(store.write(r, &error), qPrintable(error));
    }
    const auto rows = store.summary({}, &error);
    QVERIFY2(rows, qPrintable(error));
    QCOMPARE(rows->size(), 1);
    const SummaryRow &row = rows->first();
    QCOMPARE(row.boards, boards);
    QCOMPARE(row.passed, passed);
    QCOMPARE(row.firstPass, firstPass);
    QCOMPARE(row.attempts, attemptsCounted);
    QStringList outcomes;
    for (auto it = row.outcomes.cbegin(); it != row.outcomes.cend(); ++it)
        outcomes << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
    QCOMPARE(outcomes.join(QLatin1Char(' ')), failedOutcomes);

    // The forms say the same, by board.
    const QJsonObject json = QJsonDocument::fromJson(SummaryJsonLine(row)).object();
    QCOMPARE(json.value(QStringLiteral("boards")).toInt(), boards);
    QCOMPARE(json.value(QStringLiteral("first_pass")).toInt(), firstPass);
    QCOMPARE(json.value(QStringLiteral("attempts")).toInt(), attemptsCounted);
    QCOMPARE(json.value(QStringLiteral("yield")).toDouble(), double(passed) / boards);
    const QStringList csv = SummaryCsv(*rows).split(QStringLiteral("\r\n"));
    QVERIFY2(csv[1].startsWith(QStringLiteral("2026-12-15,/srv/images/app.hex,%1,0x08004000,BEEF,%2,%3,%4,")
                                   .arg(row.imageSha256)
                                   .arg(boards)
                                   .arg(passed)
                                   .arg(firstPass)),
             qPrintable(csv[1]));
}

// A summary row is an image's bytes at its start address, whatever file
// they came from: the same bytes as .bin and .hex make one row under the
// path flashed last, the same bytes elsewhere in flash or other bytes under
// one path rows of their own. Each record: "path bytes address".
void TestRecords::summaryRowIsTheImageBytes_data()
{
    QTest::addColumn<QStringList>("records"); // in the order they were flashed
    QTest::addColumn<QStringList>("rows");    // "path address boards"
    QTest::newRow(".bin then .hex") << QStringList{"/fw/app.bin A 0x08004000", "/fw/app.hex A 0x08004000"}
                                    << QStringList{"/fw/app.hex 0x08004000 2"};
    QTest::newRow(".hex then .bin") << QStringList{"/fw/app.hex A 0x08004000", "/fw/app.bin A 0x08004000",
                                                   "/fw/app.bin A 0x08004000"}
                                    << QStringList{"/fw/app.bin 0x08004000 3"};
    QTest::newRow("same bytes, two addresses") << QStringList{"/fw/app.bin A 0x08004000", "/fw/app.bin A 0x0800C800"}
                                               << QStringList{"/fw/app.bin 0x08004000 1", "/fw/app.bin 0x0800C800 1"};
    QTest::newRow("a file overwritten") << QStringList{"/fw/app.bin A 0x08004000", "/fw/app.bin B 0x08004000"}
                                        << QStringList{"/fw/app.bin 0x08004000 1", "/fw/app.bin 0x08004000 1"};
}

void TestRecords::summaryRowIsTheImageBytes()
{
    QFETCH(QStringList, records);
    QFETCH(QStringList, rows);
    QTemporaryDir dir;
    RecordsStore store;
    QString error;
    QVERIFY2(store.open(FileLocation(dir.filePath(QStringLiteral("records.sqlite"))), &error), qPrintable(error));
    const QDateTime start(QDate(2026, 12, 15), QTime(9, 0), Qt::UTC);
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QStringList f = records[i].split(u' ');
        FlashRecord r = BoardRecord(f[1].toUtf8(), int(i) + 1);
        r.imagePath = f[0];
        r.imageCrc = quint16(qChecksum(f[1].toUtf8()));
        r.startAddress = f[2].toUInt(nullptr, 16);
        r.started = start.addSecs(60 * i);
        FinishFlashRecord(r, UpdateOutcome::Flashed, r.started.addSecs(15));
        QVERIFY2(store.write(r, &error), qPrintable(error));
    }
    const auto summary = store.summary({}, &error);
    QVERIFY2(summary, qPrintable(error));
    QStringList shown;
    for (const SummaryRow &row : *summary) {
        shown << QStringLiteral("%1 0x%2 %3")
                     .arg(row.imagePath, QString::number(row.startAddress, 16).rightJustified(8, u'0').toUpper())
                     .arg(row.boards);
        // Every form names the image by its bytes.
        const QString sha256 = QJsonDocument::fromJson(SummaryJsonLine(row)).object().value(u"image_sha256").toString();
        QCOMPARE(sha256, row.imageSha256);
        QVERIFY(ParseSha256Hex(sha256));
        const QStringList csv = SummaryCsv({row}).split(QStringLiteral("\r\n"));
        QVERIFY2(csv[0].split(u',').contains(QStringLiteral("image_sha256")) && csv[1].contains(sha256),
                 qPrintable(csv.join(u'\n')));
    }
    QCOMPARE(shown.join(u'|'), rows.join(u'|'));
}

// A record's texts come from outside (a scanned id, a login name, a host
// name, a file name): none reaches a terminal as a control sequence, in any
// text form, and JSON keeps it exact.
void TestRecords::textFormsWriteControlsOut_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("form");
    // Three forms times five fields make 15 rows; the two summary forms are added below for the
    // image, the one of these texts a summary row shows.
    for (const char *form : {"history", "csv", "json"}) {
        for (const char *field : {"board_id", "operator", "station", "port", "image"})
            QTest::addRow("%s, %s", field, form) << QString::fromLatin1(field) << QString::fromLatin1(form);
    }
    QTest::newRow("image, summary") << QStringLiteral("image") << QStringLiteral("summary");
    QTest::newRow("image, summary csv") << QStringLiteral("image") << QStringLiteral("summary csv");
}

void TestRecords::textFormsWriteControlsOut()
{
    QFETCH(QString, field);
    QFETCH(QString, form);
    // In turn: a sequence that sets a terminal's title, the bell that ends it, one that clears the
    // screen, and U+202E, which makes the following text run right to left.
    const QString hostile = QStringLiteral("x\x1b]0;owned\x07\x1b[2J\u202e");
    FlashRecord r = BoardRecord("image", 1);
    FinishFlashRecord(r, UpdateOutcome::Flashed, r.started.addMSecs(1000));
    if (field == u"board_id")
        r.boardId = hostile;
    else if (field == u"operator")
        r.operatorName = hostile;
    else if (field == u"station")
        r.station = hostile;
    else if (field == u"port")
        r.port = hostile;
    else
        r.imagePath = QStringLiteral("/srv/") + hostile;
    // Filled in by hand, since the summary forms take finished rows and no store is needed here.
    SummaryRow row;
    row.day = QStringLiteral("2026-12-15");
    row.imagePath = r.imagePath;
    row.boards = 1;
    row.attempts = 1;

    QString out;
    if (form == u"history")
        out = HistoryText({r});
    else if (form == u"csv")
        out = HistoryCsv({r});
    else if (form == u"summary")
        out = SummaryText({row});
    else if (form == u"summary csv")
        out = SummaryCsv({row});
    // JSON is the exception: it must give back the exact text when parsed, while its raw bytes
    // still hold no escape character.
    if (form == u"json") {
        const QJsonObject o = QJsonDocument::fromJson(HistoryJsonLine(r)).object();
        // The field names in the data are the JSON keys, apart from "image".
        const QString key = field == u"image" ? QStringLiteral("image_path") : field;
        // endsWith rather than equality, because the image path has a folder in front of the text.
        QVERIFY(o.value(key).toString().endsWith(hostile));
        QVERIFY(!HistoryJsonLine(r).contains('\x1b'));
        return;
    }
    // The CSV row ends are folded into plain line breaks first, so a carriage return anywhere else
    // fails. After that a line break is the one character allowed below the space, and DEL and
    // U+202E are refused by name.
    for (const QChar c : out.split(QStringLiteral("\r\n")).join(u'\n'))
        QVERIFY2(c == u'\n' || (c >= u' ' && c != u'\x7f' && c != u'\u202e'), qPrintable(out));
    // The text must still be readable, with each control spelled out, and not silently dropped.
    QVERIFY2(out.contains(QStringLiteral("x\\x1b]0;owned\\x07\\x1b[2J\\u202e")), qPrintable(out));
}

// A database the first schema version made, with a record in it, opens with
// this tool: it gains the second version's columns, keeps the old record,
// and takes new ones.
void TestRecords::firstVersionDatabaseGainsNewColumns()
{
    QTemporaryDir dir;
    const RecordsLocation where = FileLocation(dir.filePath(QStringLiteral("records.sqlite")));
    // Lends its id, station and times to the insert below; it is not written through the store.
    const FlashRecord old = BoardRecord("old image", 1);
    {
        RecordsStore first;
        QString error;
        // The third argument stops the schema at version 1, which yields a real old database and
        // not an imitation of one.
        QVERIFY2(first.open(where, &error, 1), qPrintable(error));
        QCOMPARE(first.schemaVersion(), 1);
        QSqlQuery insert(first.database());
        // Written as plain SQL, because the first version's table lacks columns that a record has
        // today. The five placeholders are id, station, hash, start and end, in the order they are
        // bound.
        insert.prepare(QStringLiteral(
            "INSERT INTO records (id, station, slot, port, adapter_serial, board_number, board_id, operator,"
            " image_path, image_size, image_crc, image_sha256, start_address, format, pace, grace_ms, retries,"
            " attempt, outcome, ok, started_at, ended_at, seconds, tool_version)"
            " VALUES (?, ?, '', '', '', 1, 'old-board', 'op', '/old.bin', 9, 1, ?, 0, 'bin', 'fixed', 0, 0, 1,"
            " 'flashed', 1, ?, ?, 15.0, '0.0.9')"));
        insert.addBindValue(old.id);
        insert.addBindValue(old.station);
        insert.addBindValue(Sha256Hex("old image"));
        insert.addBindValue(RecordTimeText(old.started));
        insert.addBindValue(RecordTimeText(old.started.addSecs(15)));
        QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
        QSqlQuery columns(first.database());
        // The query has to fail: this proves that the table starts without the column the
        // migration is to add.
        QVERIFY(!columns.exec(QStringLiteral("SELECT pid FROM records")));
    }
    RecordsStore now;
    QString error;
    // Opening without a version brings the table up to the current one.
    QVERIFY2(now.open(where, &error), qPrintable(error));
    QCOMPARE(now.schemaVersion(), kRecordsSchemaVersion);
    FlashRecord fresh = BoardRecord("new image", 2);
    FinishFlashRecord(fresh, UpdateOutcome::Flashed);
    QVERIFY2(now.write(fresh, &error), qPrintable(error));
    const auto all = now.history({}, &error);
    QVERIFY2(all, qPrintable(error));
    QCOMPARE(all->size(), 2);
    // The newest comes first, so the record just written is at 0 and the old one at 1.
    QCOMPARE(all->at(0).pid, qint64(QCoreApplication::applicationPid()));
    QCOMPARE(all->at(1).id, old.id);
    QCOMPARE(all->at(1).boardId, QStringLiteral("old-board"));
    // Zero stands for "not known": no process has it, and the old record did not say.
    QCOMPARE(all->at(1).pid, qint64(0));
    QCOMPARE(all->at(1).outcome, QStringLiteral("flashed"));
}

void TestRecords::earlierVersionDatabaseKeepsEveryRow_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("second version") << 2;
    QTest::newRow("third version") << 3;
    QTest::newRow("fourth version") << 4;
    QTest::newRow("fifth version") << 5;
}

// A database of an earlier schema version (with the second version's
// columns) opens with this tool: every row it held is there as it was, with
// the later versions' columns empty, the later versions' indexes made, and a
// new record keeps its cause, log and serial number, taken from a pool the
// migration made room for.
namespace {

// Three attempts written into a store of an earlier schema version, as that
// version wrote them; their ids.
void WriteEarlierVersionRows(const RecordsLocation &where, int version, QStringList *ids)
{
    RecordsStore second;
    QString error;
    QVERIFY2(second.open(where, &error, version), qPrintable(error));
    QCOMPARE(second.schemaVersion(), version);
    QSqlQuery insert(second.database());
    insert.prepare(QStringLiteral(
        "INSERT INTO records (id, station, slot, port, adapter_serial, board_number, board_id, operator,"
        " image_path, image_size, image_crc, image_sha256, start_address, format, pace, grace_ms, retries,"
        " attempt, outcome, ok, started_at, ended_at, seconds, tool_version, pid, boot_id)"
        " VALUES (?, 'line-3', '', 'ttyACM0', '', ?, '', 'op', '/v2.bin', 9, 1, '', 0, 'bin', 'fixed', 0, 1, ?,"
        " ?, ?, ?, ?, 15.0, '0.1.0', 4242, 'boot')"));
    const QDateTime at(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
    const struct
    {
        int board;
        int attempt;
        const char *outcome;
    } rows[] = {{1, 1, "flashed"}, {2, 1, "boot_timeout"}, {2, 2, "flashed"}};
    for (const auto &row : rows) {
        *ids << QUuid::createUuid().toString(QUuid::WithoutBraces);
        insert.addBindValue(ids->last());
        insert.addBindValue(row.board);
        insert.addBindValue(row.attempt);
        insert.addBindValue(QString::fromLatin1(row.outcome));
        insert.addBindValue(qstrcmp(row.outcome, "flashed") == 0);
        insert.addBindValue(RecordTimeText(at.addSecs(60 * ids->size())));
        insert.addBindValue(RecordTimeText(at.addSecs(60 * ids->size() + 15)));
        QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
    }
}

} // namespace

void TestRecords::earlierVersionDatabaseKeepsEveryRow()
{
    QFETCH(int, version);
    QTemporaryDir dir;
    const RecordsLocation where = FileLocation(dir.filePath(QStringLiteral("records.sqlite")));
    QStringList ids;
    WriteEarlierVersionRows(where, version, &ids);
    if (QTest::currentTestFailed())
        return;
    RecordsFilter numbered;
    numbered.serialNumber = 1;
    {
        // Read as it is: a store older than serial numbers has no record
        // with one, rather than an error.
        RecordsStore reader;
        QString error;
        QVERIFY2(reader.openForReading(where, &error), qPrintable(error));
        const auto none = reader.history(numbered, &error);
        QVERIFY2(none, qPrintable(error));
        QVERIFY(none->isEmpty());
    }
    RecordsStore now;
    QString error;
    QVERIFY2(now.open(where, &error), qPrintable(error));
    QCOMPARE(now.schemaVersion(), kRecordsSchemaVersion);
    // The summary's own index is made over the rows already there.
    QSqlQuery index(now.database());
    QVERIFY(
        index.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index'"
                                  " AND name = 'records_summary'")));
    QVERIFY(index.next());
    QCOMPARE(index.value(0).toInt(), 1);
    const auto kept = now.history({}, &error);
    QVERIFY2(kept, qPrintable(error));
    QCOMPARE(kept->size(), 3);
    for (const FlashRecord &r : *kept) {
        QVERIFY(ids.contains(r.id));
        QCOMPARE(r.pid, qint64(4242));
        QVERIFY(r.detail.isEmpty() && r.log.isEmpty() && r.slotLabel.isEmpty());
        QVERIFY(!r.serialNumber);
        QVERIFY(r.hookStatus.isEmpty() && r.hookDetail.isEmpty());
    }
    const auto summary = now.summary({}, &error);
    QVERIFY2(summary, qPrintable(error));
    QCOMPARE(summary->first().boards, 2);
    QCOMPARE(summary->first().firstPass, 1);

    FlashRecord fresh = BoardRecord("new image", 3);
    fresh.slotLabel = QStringLiteral("left");
    fresh.log =
        RecordLogText({{.offsetMs = 0, .code = QStringLiteral("boot_entered"), .text = QStringLiteral("Перешли в бут")},
                       {.offsetMs = 1200,
                        .code = QStringLiteral("boot_timeout"),
                        .text = QStringLiteral("Превышено время ожидания 0")}});
    FinishFlashRecord(fresh, UpdateOutcome::BootTimeout);
    fresh.detail = QStringLiteral("Превышено время ожидания 0");
    QVERIFY2(now.ensureNumberPool(QStringLiteral("boards"), &error), qPrintable(error));
    const TakenNumber taken = now.takeNumber(QStringLiteral("boards"), 999999, &error);
    QVERIFY2(taken.kind == TakenNumber::Kind::Taken, qPrintable(error));
    QCOMPARE(taken.number, quint64(1));
    fresh.serialNumber = taken.number;
    QVERIFY2(now.write(fresh, &error), qPrintable(error));
    // The result hook's word comes after the completed record, as a rewrite of it.
    fresh.hookStatus = QStringLiteral("exit 3");
    fresh.hookDetail = QStringLiteral("printer offline");
    QVERIFY2(now.write(fresh, &error), qPrintable(error));
    RecordsFilter byId;
    byId.idPrefix = fresh.id.left(8);
    const auto back = now.history(byId, &error);
    QVERIFY2(back && back->size() == 1, qPrintable(error));
    QCOMPARE(back->first().log, fresh.log);
    QCOMPARE(back->first().detail, fresh.detail);
    QCOMPARE(back->first().slotLabel, QStringLiteral("left"));
    QCOMPARE(back->first().hookStatus, QStringLiteral("exit 3"));
    QCOMPARE(back->first().hookDetail, QStringLiteral("printer offline"));
    const auto byNumber = now.history(numbered, &error);
    QVERIFY2(byNumber, qPrintable(error));
    QCOMPARE(byNumber->size(), 1);
    QCOMPARE(byNumber->first().id, fresh.id);
    QCOMPARE(byNumber->first().serialNumber, std::optional<quint64>(1));
    // Today's boards of the image, for a station's status line: only the
    // record written now is today's.
    const auto today = now.stationDay(fresh.station, fresh.started.toLocalTime().date(), fresh.imageSha256, &error);
    QVERIFY2(today, qPrintable(error));
    QCOMPARE(today->boards, 1);
    QCOMPARE(today->passed, 0);
    QCOMPARE(today->failed(), 1);
    QCOMPARE(today->yield(), 0.0);
    QCOMPARE(LogText(back->first()), QStringLiteral("+0 ms\tПерешли в бут\n+1200 ms\tПревышено время ожидания 0\n"
                                                    "detail: Превышено время ожидания 0\n"));
}

void TestRecords::unreachableServerSpoolsWithoutPassword()
{
    QTemporaryDir dir;
    QString error;
    // The folder "none" does not exist, so there is no socket to connect to and the attempt fails
    // at once. The password is there to be searched for in the notices.
    const auto server = ParseRecordsLocation(
        QStringLiteral("postgresql://line:topsecret@/flash?host=%1").arg(dir.filePath("none")), &error);
    QVERIFY(server);
    const QString spool = dir.filePath(QStringLiteral("spool.sqlite"));
    Notices notices;
    FlashRecord record = BoardRecord("image", 1);
    {
        RecordsWriter writer({*server, spool, notices.callback(), std::chrono::milliseconds(60000)});
        // The opening counts as a success although the server is away, because records can be kept
        // in the spool.
        QVERIFY2(writer.waitOpened(&error), qPrintable(error));
        QVERIFY(writer.spooling());
        writer.started(record);
        FinishFlashRecord(record, UpdateOutcome::Flashed);
        writer.completed(record);
    }
    // Read after the writer is destroyed, as the second notice comes when it ends.
    const QStringList said = notices.taken();
    // One notice when spooling starts and one at the end. The two writes to the spool add none.
    QCOMPARE(said.size(), 2);
    QVERIFY2(said.first().startsWith(QLatin1String("records server unreachable")), qPrintable(said.first()));
    QVERIFY2(said.first().endsWith(QLatin1String("spooling to ") + spool), qPrintable(said.first()));
    // At the end: what waits, and where.
    QVERIFY2(said.last().startsWith(QLatin1String("records: 1 waiting in the spool ") + spool),
             qPrintable(said.last()));
    QVERIFY(!said.join(u'\n').contains(QLatin1String("topsecret")));
    const auto spooled = ReadBack(FileLocation(spool), record.id);
    QVERIFY(spooled);
    // started() and completed() carried the same id, so the spool holds one record in its final
    // state, which is also why the notice says 1.
    QCOMPARE(spooled->outcome, QStringLiteral("flashed"));
}

void TestRecords::postgresParallelWriters()
{
    ThrowawayPostgres server;
    // Without PostgreSQL on the machine there is nothing to test, which is a skip and not a
    // failure.
    if (!server.isRunning())
        QSKIP(qPrintable(server.error()));
    QString error;
    const auto where = ParseRecordsLocation(server.uri(), &error);
    QVERIFY(where);
    QTemporaryDir dir;

    // Three stations on a fresh server at once: the table is made once.
    constexpr int kWriters = 3;
    constexpr int kEach = 40;
    std::vector<std::thread> stations;
    stations.reserve(kWriters);
    // Guards failures, which all the threads append to.
    std::mutex lock;
    QStringList failures;
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value, since the loop changes it while the threads
        // run. The rest is captured by reference and outlives them because of the join below.
        stations.emplace_back([&, w] {
            Notices notices;
            RecordsWriter writer({*where, dir.filePath(QStringLiteral("spool%1.sqlite").arg(w)), notices.callback(),
                                  std::chrono::milliseconds(5000)});
            QString openError;
            if (!writer.waitOpened(&openError)) {
                std::lock_guard guard(lock);
                failures << openError;
            }
            for (int i = 0; i < kEach; ++i) {
                // Board numbers repeat between the stations; the id is what keeps the records
                // apart.
                FlashRecord r = BoardRecord("image", i + 1);
                r.slot = QStringLiteral("slot%1").arg(w);
                writer.started(r);
                FinishFlashRecord(r, UpdateOutcome::Flashed);
                writer.completed(r);
            }
            // Waits for the queue to be written, so that a notice about any of these records is in
            // the list before it is copied.
            writer.flush();
            std::lock_guard guard(lock);
            // Any notice counts as a failure here, even one about spooling: with the server up the
            // writers have nothing to report.
            failures << notices.taken();
        });
    }
    // Joined before the first check, since a failing QVERIFY returns, and destroying a running
    // thread would end the program.
    for (std::thread &t : stations)
        t.join();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    // The expected answer is 120|120|3: 3 times 40 records, all with different ids, from three
    // slots.
    QCOMPARE(server.psql(QStringLiteral("SELECT count(*), count(DISTINCT id), count(DISTINCT slot) FROM records"
                                        " WHERE outcome = 'flashed'")),
             QStringLiteral("%1|%1|%2").arg(kWriters * kEach).arg(kWriters));
    // The table has one row per schema version. Stations that each ran the migrations would have
    // left more.
    QCOMPARE(server.psql(QStringLiteral("SELECT count(*) FROM records_schema")),
             QString::number(kRecordsSchemaVersion));
}

// A migration's index waits for the writers' transactions on the table, and
// on a line's millions of records takes longer to build than any write may:
// past the server's lock and statement limits, the migration still ends, and
// the store is at the version with its index.
void TestRecords::serverMigrationOutwaitsAWriter()
{
    ThrowawayPostgres server;
    if (!server.isRunning())
        QSKIP(qPrintable(server.error()));
    QString error;
    const auto where = ParseRecordsLocation(server.uri(), &error);
    QVERIFY(where);
    {
        RecordsStore earlier;
        QVERIFY2(earlier.open(*where, &error, kRecordsSchemaVersion - 1), qPrintable(error));
    }
    const qint64 holdMs = std::chrono::milliseconds(RecordsStore::kStatementTimeout).count() + 1500;
    QProcess writer;
    server.startPsql(writer, QStringLiteral("BEGIN; LOCK TABLE records IN ROW EXCLUSIVE MODE;"
                                            " SELECT pg_sleep(%1); COMMIT")
                                 .arg(double(holdMs) / 1000));
    QTRY_COMPARE_WITH_TIMEOUT(server.psql(QStringLiteral("SELECT count(*) FROM pg_locks WHERE granted AND"
                                                         " relation = 'records'::regclass AND"
                                                         " mode = 'RowExclusiveLock'")),
                              QStringLiteral("1"), 20000);
    RecordsStore now;
    const bool opened = now.open(*where, &error);
    writer.kill();
    writer.waitForFinished();
    QVERIFY2(opened, qPrintable(error));
    QCOMPARE(now.schemaVersion(), kRecordsSchemaVersion);
    QCOMPARE(server.psql(QStringLiteral("SELECT count(*) FROM pg_indexes WHERE indexname = 'records_summary'")),
             QStringLiteral("1"));
}

// The view a line's dashboards read: the times typed, every other column as
// stored, made again where it is missing without a schema version of its
// own; and the example queries and read-only role of docs/records.md, as
// written there, answer on it.
void TestRecords::typedViewAnswersTheExampleQueries()
{
    ThrowawayPostgres server;
    if (!server.isRunning())
        QSKIP(qPrintable(server.error()));
    QString error;
    const auto where = ParseRecordsLocation(server.uri(), &error);
    QVERIFY(where);
    {
        RecordsStore store;
        QVERIFY2(store.open(*where, &error), qPrintable(error));
        // Old ones with fixed days; recent ones at one moment, so they share
        // a day and a week.
        const QDateTime recent = QDateTime::currentDateTimeUtc().addSecs(-1);
        struct Attempt
        {
            const char *station;
            QDateTime started;
            UpdateOutcome outcome;
            const char *detail;
            std::optional<quint64> serial;
        };
        const QDateTime day14(QDate(2026, 12, 14), QTime(8, 0), QTimeZone::utc());
        const QList<Attempt> attempts = {
            {"a", day14, UpdateOutcome::Flashed, "", 1000},
            {"a", day14.addSecs(3600), UpdateOutcome::BootTimeout, "no boot loader", 1001},
            {"b", day14.addDays(1), UpdateOutcome::Flashed, "", 1099},
            {"b", day14.addDays(1).addSecs(3600), UpdateOutcome::Flashed, "", 1100},
            {"a", recent, UpdateOutcome::CrcMismatch, "crc", std::nullopt},
            {"b", recent, UpdateOutcome::CrcMismatch, "crc", std::nullopt},
            {"b", recent, UpdateOutcome::BootTimeout, "no boot loader", std::nullopt},
        };
        int board = 0;
        for (const Attempt &a : attempts) {
            FlashRecord r = BoardRecord("image", ++board);
            r.station = QString::fromLatin1(a.station);
            r.started = a.started;
            r.serialNumber = a.serial;
            FinishFlashRecord(r, a.outcome, a.started.addSecs(15));
            r.detail = QString::fromLatin1(a.detail);
            QVERIFY2(store.write(r, &error), qPrintable(error));
        }
    }
    QCOMPARE(server.psql(QStringLiteral("SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY"
                                        " ordinal_position) FILTER (WHERE column_name LIKE '%ed_at') FROM"
                                        " information_schema.columns WHERE table_name = 'records_typed'")),
             QStringLiteral("started_at timestamp with time zone, ended_at timestamp with time zone"));
    const QString columns = QStringLiteral(
        "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM"
        " information_schema.columns WHERE table_name = '%1'");
    QCOMPARE(server.psql(columns.arg(QStringLiteral("records_typed"))), FlashRecordColumns().join(u','));
    QCOMPARE(server.psql(columns.arg(QStringLiteral("records"))), FlashRecordColumns().join(u','));
    // A database whose view is gone (made by a tool before it) gains it at
    // the next open, its schema version as it was.
    server.psql(QStringLiteral("DROP VIEW records_typed"));
    {
        RecordsStore store;
        QVERIFY2(store.open(*where, &error), qPrintable(error));
    }
    QCOMPARE(server.psql(columns.arg(QStringLiteral("records_typed"))), FlashRecordColumns().join(u','));
    QCOMPARE(server.psql(QStringLiteral("SELECT count(*), max(version) FROM records_schema")),
             QStringLiteral("%1|%1").arg(kRecordsSchemaVersion));

    QFile doc(QStringLiteral(QUILLMAR_SOURCE_DIR "/docs/records.md"));
    QVERIFY(doc.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(doc.readAll());
    const QString section = text.mid(text.indexOf(QStringLiteral("`records_typed`")));
    static const QRegularExpression block(QStringLiteral("```sql\n(.*?)```"),
                                          QRegularExpression::DotMatchesEverythingOption);
    QStringList sql;
    for (const QRegularExpressionMatch &m : block.globalMatch(section))
        sql << m.captured(1).trimmed();
    QCOMPARE(sql.size(), 4);
    const QString today = QDateTime::currentDateTimeUtc().addSecs(-1).date().toString(Qt::ISODate);
    const QString perDay =
        QStringLiteral("a|2026-12-14|2|1|50.0\nb|2026-12-15|2|2|100.0\na|%1|1|0|0.0\nb|%1|2|0|0.0").arg(today);
    QCOMPARE(server.psql(sql[0]), perDay);
    QCOMPARE(server.psql(sql[1]), QStringLiteral("crc_mismatch|crc|2\nboot_timeout|no boot loader|1"));
    QCOMPARE(server.psql(sql[2]), QStringLiteral("1000|B-1|a|flashed|00:00:15\n1001|B-2|a|boot_timeout|00:00:15\n"
                                                 "1099|B-3|b|flashed|00:00:15"));
    // The dashboard's role reads the view, and nothing else.
    QString role = sql[3];
    server.psql(role.replace(QStringLiteral("DATABASE flash"), QStringLiteral("DATABASE postgres")));
    QCOMPARE(server.psql(sql[0], QStringLiteral("dashboard")), perDay);
    QCOMPARE(server.psql(QStringLiteral("SELECT count(*) FROM records"), QStringLiteral("dashboard")), QString());
    QVERIFY2(server.error().contains(u"permission denied"), qPrintable(server.error()));
    QCOMPARE(server.psql(QStringLiteral("DELETE FROM records_typed"), QStringLiteral("dashboard")), QString());
    QVERIFY2(server.error().contains(u"permission denied"), qPrintable(server.error()));
    QCOMPARE(server.psql(QStringLiteral("SELECT count(*) FROM records")), QStringLiteral("7"));
}

// The server goes away during a run (immediately, as in a crash) and comes
// back: the records meanwhile wait in the spool and then arrive, each once.
void TestRecords::postgresOutageEveryRecordOnce()
{
    ThrowawayPostgres server;
    if (!server.isRunning())
        QSKIP(qPrintable(server.error()));
    QString error;
    const auto where = ParseRecordsLocation(server.uri(), &error);
    QVERIFY(where);
    QTemporaryDir dir;
    const QString spool = dir.filePath(QStringLiteral("spool.sqlite"));
    Notices notices;
    QSet<QString> ids;
    {
        RecordsWriter writer({*where, spool, notices.callback(), std::chrono::milliseconds(200)});
        QVERIFY2(writer.waitOpened(&error), qPrintable(error));
        // Runs one update, with a step of the caller's choosing between its start and its end,
        // which is where the server is stopped or started.
        auto update = [&](int board, auto between) {
            FlashRecord r = BoardRecord("image", board);
            ids << r.id;
            writer.started(r);
            between(r);
            FinishFlashRecord(r, UpdateOutcome::Flashed);
            writer.completed(r);
        };
        const auto nothing = [](const FlashRecord &) {};
        for (int b = 1; b <= 10; ++b)
            update(b, nothing);
        writer.flush();
        // Started with the server up, completed with it down.
        update(11, [&](const FlashRecord &) {
            // Makes sure the start of board 11 is on the server before it stops. Its completion
            // then goes to the spool for a row that the server already has.
            writer.flush();
            QVERIFY(server.stop());
        });
        for (int b = 12; b <= 20; ++b)
            update(b, nothing);
        // The writer finds out that the server is gone while it writes, so the queue has to be
        // empty before spooling() can be asked.
        writer.flush();
        QVERIFY(writer.spooling());
        // Started while down, completed once it is back; meanwhile it is
        // this run's update under way, not an interrupted one.
        update(21, [&](const FlashRecord &r) {
            // Puts the start of board 21 into the spool before the server returns, so that it has
            // to be delivered from there.
            writer.flush();
            QVERIFY(server.start());
            // The spool is emptied in the background, so this polls. The same goes for the wait
            // after board 30.
            QTRY_VERIFY_WITH_TIMEOUT(!writer.spooling(), 20000);
            // The record came from a spool but belongs to a living process, so delivering it must
            // not mark it as interrupted.
            QCOMPARE(server.psql(QStringLiteral("SELECT outcome FROM records WHERE id = '%1'").arg(r.id)),
                     QStringLiteral("started"));
        });
        for (int b = 22; b <= 30; ++b)
            update(b, nothing);
        QTRY_VERIFY_WITH_TIMEOUT(!writer.spooling(), 20000);
        // These go straight to the server again and show that the writer has left the spool
        // behind.
        for (int b = 31; b <= 35; ++b)
            update(b, nothing);
    }
    // All 35 boards are there, each once: the answer is 35|35.
    QCOMPARE(server.psql(QStringLiteral("SELECT count(*), count(DISTINCT id) FROM records WHERE outcome = 'flashed'")),
             QStringLiteral("%1|%1").arg(ids.size()));
    // Counted again without the outcome. A start left behind beside its completion, as board 11
    // could have, would make this number higher.
    QCOMPARE(server.psql(QStringLiteral("SELECT count(*) FROM records")), QString::number(ids.size()));
    const QStringList said = notices.taken();
    // One notice for going over to the spool and one for emptying it: a single outage must not be
    // reported once per record.
    QCOMPARE(said.size(), 2);
    QVERIFY2(said.at(0).contains(QLatin1String("spooling to ") + spool), qPrintable(said.at(0)));
    QVERIFY2(said.at(1).startsWith(QLatin1String("records spool emptied")), qPrintable(said.at(1)));
    // What was delivered also has to be removed from the spool, or the next run would send it
    // again.
    RecordsStore left;
    QVERIFY2(left.open(FileLocation(spool), &error), qPrintable(error));
    QCOMPARE(left.history({}, &error)->size(), 0);
}

// --history and --summary open the store read-only: whatever the file, it is
// the same afterwards, and one without the table has no records.
void TestRecords::readingWritesNothing_data()
{
    // The word selects how the file is made; the number is how many records a reader must find in
    // it.
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("records");
    QTest::newRow("a foreign SQLite file") << "foreign" << 0;
    QTest::newRow("an empty file") << "empty" << 0;
    QTest::newRow("first schema version, not migrated") << "version1" << 1;
    QTest::newRow("a read-only records file") << "readonly" << 1;
    // SQLite cannot make the shared-memory file a WAL file wants beside it.
    QTest::newRow("a WAL file in a folder the reader may not write") << "folder" << 1;
}

void TestRecords::readingWritesNothing()
{
    QFETCH(QString, file);
    QFETCH(int, records);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.sqlite"));
    QString error;
    if (file == u"foreign") {
        // An empty answer means that both statements ran without an error.
        QCOMPARE(Sqlite(path, {"CREATE TABLE t (x)", "INSERT INTO t VALUES (1)"}), QString());
    } else if (file == u"empty") {
        // SQLite takes a file of no bytes for a valid, empty database, so this one opens as well.
        QFile empty(path);
        QVERIFY(empty.open(QIODevice::WriteOnly));
    } else {
        RecordsStore writer;
        // The store goes out of scope at the end of this branch, which closes the file before it
        // is hashed.
        QVERIFY2(writer.open(FileLocation(path), &error, file == u"version1" ? 1 : kRecordsSchemaVersion),
                 qPrintable(error));
        if (file == u"version1") {
            QSqlQuery insert(writer.database());
            // No column names are given, so the 24 values have to follow the first version's
            // column order exactly.
            QVERIFY2(insert.exec(QStringLiteral(
                         "INSERT INTO records VALUES ('old', 'st', '', '', '', 1, '', 'op', '/old.bin', 9, 1, 'ab',"
                         " 0, 'bin', 'fixed', 0, 0, 1, 'flashed', 1, '2026-01-01T00:00:00.000Z', NULL, NULL, 'v')")),
                     qPrintable(insert.lastError().text()));
        } else {
            FlashRecord r = BoardRecord("image", 1);
            FinishFlashRecord(r, UpdateOutcome::Flashed);
            QVERIFY2(writer.write(r, &error), qPrintable(error));
        }
    }
    if (file == u"readonly")
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    // Read and enter, but not write, for everyone.
    const QFileDevice::Permissions readable =
        QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    if (file == u"folder")
        QVERIFY(QFile::setPermissions(dir.path(), readable));
    // Root may write anywhere: the folder's word holds for another user.
    const bool asNobody = file == u"folder" && ::geteuid() == 0;
    // Taken after the file is prepared and before it is opened, so the difference covers the
    // reading alone.
    const QByteArray before = FileHash(path);

    RecordsStore reader;
    // The other user's rights are needed for the opening only, and are given back right after it.
    if (asNobody)
        QCOMPARE(::seteuid(65534), 0);
    const bool opened = reader.openForReading(FileLocation(path), &error);
    if (asNobody)
        QCOMPARE(::seteuid(0), 0);
    // The folder must be writable again before anything can fail, or the temporary folder could
    // not be removed.
    QFile::setPermissions(dir.path(), readable | QFile::WriteOwner);
    // Checked this late on purpose: an earlier return would have left the process running as the
    // other user.
    QVERIFY2(opened, qPrintable(error));
    QCOMPARE(reader.hasRecords(), file != u"foreign" && file != u"empty");
    // A file without the table has to give an empty list here, not an error.
    const auto all = reader.history({}, &error);
    QVERIFY2(all, qPrintable(error));
    QCOMPARE(all->size(), records);
    if (file == u"version1")
        QCOMPARE(all->first().pid, qint64(0));
    const auto rows = reader.summary({}, &error);
    QVERIFY2(rows, qPrintable(error));
    // One record makes one summary row and none makes none, so the same number serves for both.
    QCOMPARE(rows->size(), records);
    // Closing can itself change an SQLite file, so it belongs before the second hash.
    reader.close();

    QCOMPARE(FileHash(path), before);
    if (file == u"foreign" || file == u"empty") {
        // A store opened for writing may switch the file to write-ahead logging, which leaves its
        // mark in the file. The foreign and the empty file must still be in SQLite's default mode,
        // "delete".
        QVERIFY(!QFile::exists(path + QStringLiteral("-wal")));
        QCOMPARE(Sqlite(path, {"PRAGMA journal_mode"}), QStringLiteral("delete"));
    }
    if (file == u"version1")
        QCOMPARE(Sqlite(path, {"SELECT MAX(version) FROM records_schema"}), QStringLiteral("1"));
}

// A file another program holds locked is waited for up to the busy time-out:
// a lock let go within it loses nothing; one held past it leaves the record
// not kept, and the writer says so.
void TestRecords::lockedFile_data()
{
    // How long the other connection keeps the lock, measured from when it has it.
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("kept");
    QTest::newRow("let go within the busy time-out") << 1000 << true;
    QTest::newRow("held past it") << 9000 << false;
}

void TestRecords::lockedFile()
{
    QFETCH(int, holdMs);
    QFETCH(bool, kept);
    QTemporaryDir dir;
    const RecordsLocation where = FileLocation(dir.filePath(QStringLiteral("records.sqlite")));
    Notices notices;
    // There is no spool path, so a record that cannot be written has nowhere else to go.
    RecordsWriter writer({where, {}, notices.callback(), std::chrono::milliseconds(5000)});
    QString error;
    QVERIFY2(writer.waitOpened(&error), qPrintable(error));

    // Tells the test's thread that the lock is held; without it the record could be written before
    // the lock is taken.
    std::promise<QString> locked;
    // A thread of its own, because the lock has to be held while the test's thread waits for the
    // writer. Its connection is made and removed inside it, as Qt ties a connection to its thread.
    std::thread other([&] {
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(where.path);
            QSqlQuery q(db);
            if (!db.open() || !q.exec(QStringLiteral("BEGIN EXCLUSIVE"))) {
                // The promise is set in this branch too, since the wait below would otherwise not
                // end. An empty text means success.
                locked.set_value(q.lastError().text() + db.lastError().text());
            } else {
                locked.set_value({});
                std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
                q.exec(QStringLiteral("ROLLBACK"));
            }
        }
        QSqlDatabase::removeDatabase(name);
    });
    const QString lockError = locked.get_future().get();
    FlashRecord record = BoardRecord("image", 1);
    FinishFlashRecord(record, UpdateOutcome::Flashed);
    // Waits for the fate of this one record and returns whether it was stored.
    const bool recorded = writer.waitKept(writer.completed(record), record.id);
    // Joined before the first check that can return. By now the lock is released as well, so
    // ReadBack can open the file.
    other.join();
    QVERIFY2(lockError.isEmpty(), qPrintable(lockError));
    QCOMPARE(recorded, kept);
    writer.finish();
    QCOMPARE(writer.notKept(), kept ? 0 : 1);
    // What the writer reported has to match the file: a record reported as not kept must not turn
    // up later.
    QCOMPARE(ReadBack(where, record.id).has_value(), kept);
    const QStringList said = notices.taken();
    // A short wait is no news; a lost record is reported once, with its id.
    QCOMPARE(said.size(), kept ? 0 : 1);
    if (!kept)
        QVERIFY2(said.first().startsWith(QStringLiteral("record %1 not kept: ").arg(record.id)),
                 qPrintable(said.first()));
}

// A server that takes the connection and then does not answer counts as down:
// the record goes to the spool instead of holding the writer up.
void TestRecords::stalledServerSpools_data()
{
    QTest::addColumn<QString>("stall");
    QTest::newRow("never answers the connection") << "silent socket";
    QTest::newRow("table locked by another client") << "table lock";
    QTest::newRow("backend stopped") << "stopped backend";
}

void TestRecords::stalledServerSpools()
{
    QFETCH(QString, stall);
    QTemporaryDir dir;
    QString error;
    // Optional, because each row needs just one of the two. Both are declared before the writer,
    // so the writer is destroyed first.
    std::optional<ThrowawayPostgres> server;
    std::optional<SilentSocket> silent;
    QString uri;
    if (stall == u"silent socket") {
        silent.emplace(dir.path());
        QVERIFY(silent->ok());
        // No port is given, so libpq looks for the file name that SilentSocket listens on.
        uri = QStringLiteral("postgresql://line@/flash?host=%1").arg(dir.path());
    } else {
        server.emplace();
        if (!server->isRunning())
            QSKIP(qPrintable(server->error()));
        uri = server->uri();
    }
    const auto where = ParseRecordsLocation(uri, &error);
    QVERIFY(where);
    const QString spool = dir.filePath(QStringLiteral("spool.sqlite"));
    Notices notices;
    RecordsWriter writer({*where, spool, notices.callback(), std::chrono::milliseconds(60000)});
    // With the silent socket the writer is spooling from here on. In the other rows it has
    // connected, and the server is stalled only afterwards.
    QVERIFY2(writer.waitOpened(&error), qPrintable(error));

    QProcess locker;
    qint64 backend = 0;
    if (stall == u"table lock") {
        // The sleep keeps the transaction open, and with it a lock that lets no other client read
        // or write the table.
        server->startPsql(locker, QStringLiteral("BEGIN; LOCK TABLE records IN ACCESS EXCLUSIVE MODE;"
                                                 " SELECT pg_sleep(60); COMMIT"));
        // psql runs in the background, so the lock is polled for; going on too early would let the
        // record through.
        QTRY_COMPARE_WITH_TIMEOUT(server->psql(QStringLiteral("SELECT count(*) FROM pg_locks WHERE granted AND"
                                                              " relation = 'records'::regclass AND"
                                                              " mode = 'AccessExclusiveLock'")),
                                  QStringLiteral("1"), 20000);
    } else if (stall == u"stopped backend") {
        // Finds the server process of the writer's own connection by the application name it
        // announces. Stopping another one would stall nothing.
        backend = server->psql(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = 'quillmar'"))
                      .toLongLong();
        QVERIFY(backend > 0);
        // A stopped process keeps its connection open, so the writer sees silence and not an
        // error.
        QCOMPARE(::kill(pid_t(backend), SIGSTOP), 0);
    }
    FlashRecord record = BoardRecord("image", 1);
    FinishFlashRecord(record, UpdateOutcome::Flashed);
    const bool kept = writer.waitKept(writer.completed(record), record.id);
    // Asked before the stall is lifted, after which the writer could return to the server.
    const bool spooling = writer.spooling();
    // The stall is undone before the checks, as a failing one returns, and a backend still stopped
    // would be in the way of shutting the server down.
    if (backend > 0)
        ::kill(pid_t(backend), SIGCONT);
    locker.kill();
    locker.waitForFinished();
    QVERIFY(kept);
    QVERIFY(spooling);
    QVERIFY2(notices.taken().value(0).contains(QLatin1String("spooling to ") + spool),
             qPrintable(notices.taken().join(u'\n')));
    writer.finish();
    // A record in the spool counts as kept.
    QCOMPARE(writer.notKept(), 0);
}

// A server that takes the connection and never answers holds libpq's connect
// for its whole time-out; a stop signal must not wait for it, neither at the
// start nor at the end, where the writer tries the server once more.
void TestRecords::stopCutsTheConnectionWait()
{
    QTemporaryDir dir;
    SilentSocket silent(dir.path());
    QVERIFY(silent.ok());
    QString error;
    const auto where = ParseRecordsLocation(QStringLiteral("postgresql://line@/flash?host=%1").arg(dir.path()), &error);
    QVERIFY(where);
    // Started before the writer is made, so it covers both waits, at the opening and at the end.
    QElapsedTimer clock;
    clock.start();
    RecordsWriter writer({*where, dir.filePath(QStringLiteral("spool.sqlite")), {}, std::chrono::milliseconds(60000)});
    // The pause gives the writer's thread time to get into its connection attempt, so that hurry()
    // has to interrupt a wait already under way.
    std::thread stop([&writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        writer.hurry();
    });
    const bool opened = writer.waitOpened(&error);
    // Joined right away, so that no later check can return while the thread runs.
    stop.join();
    FlashRecord record = BoardRecord("image", 1);
    FinishFlashRecord(record, UpdateOutcome::Flashed);
    writer.completed(record);
    // Here the writer tries the server again for the record it holds, and this wait must be cut
    // short as well.
    writer.finish();
    // Both waits cut short: together less than one connect time-out.
    QCOMPARE_LT(clock.elapsed(), std::chrono::milliseconds(RecordsStore::kConnectTimeout).count());
    // Left until after the clock is read. An opening that was cut short is still a success, since
    // the spool takes the records.
    QVERIFY2(opened, qPrintable(error)); // spooling
    QVERIFY(writer.spooling());
    QCOMPARE(writer.notKept(), 0);
}

// --history and --summary send what a spool holds to its server when it
// answers, and leave it waiting when it does not.
void TestRecords::spoolDelivered_data()
{
    QTest::addColumn<bool>("serverBack");
    QTest::addColumn<int>("deliverers"); // at once, each as a --history of its own would
    QTest::newRow("server back") << true << 1;
    QTest::newRow("server still down") << false << 1;
    QTest::newRow("server back, three deliver at once") << true << 3;
    QTest::newRow("server still down, three at once") << false << 3;
}

void TestRecords::spoolDelivered()
{
    QFETCH(bool, serverBack);
    QFETCH(int, deliverers);
    ThrowawayPostgres server;
    if (!server.isRunning())
        QSKIP(qPrintable(server.error()));
    QString error;
    const auto where = ParseRecordsLocation(server.uri(), &error);
    QVERIFY(where);
    QTemporaryDir dir;
    const QString spool = dir.filePath(QStringLiteral("spool.sqlite"));
    {
        RecordsWriter opened({*where, spool, {}, std::chrono::milliseconds(60000)}); // makes the table
        QVERIFY2(opened.waitOpened(&error), qPrintable(error));
    }
    QVERIFY(server.stop());
    QSet<QString> ids;
    {
        RecordsWriter writer({*where, spool, {}, std::chrono::milliseconds(60000)});
        QVERIFY2(writer.waitOpened(&error), qPrintable(error));
        for (int board = 1; board <= 3; ++board) {
            FlashRecord r = BoardRecord("image", board);
            ids << r.id;
            writer.started(r);
            FinishFlashRecord(r, UpdateOutcome::Flashed);
            writer.completed(r);
        }
    }
    if (serverBack)
        QVERIFY(server.start());

    std::vector<SpoolDelivery> deliveries(static_cast<size_t>(deliverers));
    {
        std::vector<std::thread> threads;
        threads.reserve(deliveries.size());
        for (SpoolDelivery &d : deliveries)
            threads.emplace_back([&] { d = DeliverSpool(*where, spool); });
        for (std::thread &t : threads)
            t.join();
    }
    // One sends and says so; the others find the spool as it left it: empty,
    // or still waiting for the same reason, never for none.
    const auto sender = std::ranges::find_if(deliveries, [](const SpoolDelivery &d) { return d.waiting > 0; });
    QVERIFY(sender != deliveries.end());
    const SpoolDelivery &delivery = *sender;
    QCOMPARE(delivery.path, spool);
    QCOMPARE(delivery.waiting, qsizetype(3));
    QCOMPARE(delivery.sent, serverBack ? qsizetype(3) : qsizetype(0));
    QCOMPARE(delivery.left, serverBack ? qsizetype(0) : qsizetype(3));
    QCOMPARE(delivery.why.isEmpty(), serverBack);
    for (const SpoolDelivery &other : deliveries) {
        if (&other == &delivery)
            continue;
        QCOMPARE(other.waiting, serverBack ? qsizetype(0) : qsizetype(3));
        QCOMPARE(other.sent, qsizetype(0));
        QCOMPARE(other.why.isEmpty(), serverBack);
    }
    RecordsStore left;
    QVERIFY2(left.openForReading(FileLocation(spool), &error), qPrintable(error));
    QCOMPARE(left.history({}, &error)->size(), serverBack ? 0 : 3);
    if (serverBack)
        QCOMPARE(server.psql(QStringLiteral("SELECT count(*) FROM records WHERE outcome = 'flashed'")),
                 QStringLiteral("3"));
}

// The log column as written and read back: each line's code beside its
// offset, a record from before codes were kept read without them, and a
// text's own line break and backslash kept whole.
void TestRecords::logForm_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("lines"); // "offset|code|text"
    QTest::newRow("with codes") << QStringLiteral(
        "+0 ms boot_entered\tПерешли в бут\n+1200 ms boot_timeout\t"
        "Превышено время ожидания 0\n")
                                << QStringList{"0|boot_entered|Перешли в бут",
                                               "1200|boot_timeout|Превышено время ожидания 0"};
    QTest::newRow("before codes") << QStringLiteral("+0 ms\tПерешли в бут\n+15 ms\tИдет запись\n")
                                  << QStringList{"0||Перешли в бут", "15||Идет запись"};
    QTest::newRow("a break and a backslash") << QStringLiteral("+7 ms port_opened\tПорт a\\\\b\\nc открыт\n")
                                             << QStringList{"7|port_opened|Порт a\\b\nc открыт"};
}

void TestRecords::logForm()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, lines);
    QStringList read;
    for (const RecordLogLine &line : RecordLogLines(stored))
        read << QStringLiteral("%1|%2|%3").arg(line.offsetMs).arg(line.code, line.text);
    QCOMPARE(read, lines);
    QCOMPARE(RecordLogText(RecordLogLines(stored)), stored);
}

// Gives the tests a QCoreApplication, which is enough for processes and SQL, and needs no display.
QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
