// quillmar-flash keeping its records, in real time against the simulated
// adapter: an update read back through --history and --summary, a run killed
// mid-update, and the ways to keep none.
#include "processrun.h"
#include "recordwriter.h"
#include "throwawaypostgres.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using processrun::ProcessRun;
using processrun::Run;

namespace {

// The macro has to expand to a quoted string, since QStringLiteral accepts nothing but a literal.
const QString kFlash = QStringLiteral(QUILLMAR_FLASH);
const QString kSim = QStringLiteral(QUILLMAR_SIM);

// Turns each line of output into one object. A line that does not parse becomes an empty object
// and still counts, so stray output makes the size checks fail instead of being dropped.
QList<QJsonObject> JsonLines(const ProcessRun &r)
{
    QList<QJsonObject> objects;
    for (const QString &line : r.out)
        objects << QJsonDocument::fromJson(line.toUtf8()).object();
    return objects;
}

} // namespace

class tst_FlashRecords : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void flashedThenRead_data();
    void flashedThenRead();
    void killedMidUpdate();
    void keptNowhere_data();
    void keptNowhere();
    void recordNotKept();
    void readingChangesNothing();
    void sameBytesOneSummaryRow();
    void serverOverTls_data();
    void serverOverTls();
    void readingRefused_data();
    void readingRefused();
    void stopWhileTheRecordsWait();

private:
    QString image(int size, const QString &name);
    // The environment of a run: its own state folder, no QUILLMAR_RECORDS.
    QProcessEnvironment environment(const QString &state) const;
    // Removed with all images, databases and state folders when the test object is destroyed.
    QTemporaryDir m_dir;
};

void tst_FlashRecords::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// The content depends on the size alone: byte i is i * 13 + 5 cut to 8 bits, so it starts 5, 18,
// 31 and byte 20 is 265 - 256 = 9. Two images of one size are identical under any name.
QString tst_FlashRecords::image(int size, const QString &name)
{
    QFile f(m_dir.filePath(name));
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char(i * 13 + 5);
    // QVERIFY would only return from this helper, and it cannot do that from a function with a
    // result; qFatal ends the whole program instead.
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(f.fileName()));
    return f.fileName();
}

// Dropping QUILLMAR_RECORDS keeps a setting of the caller's shell from redirecting the records.
// The state folder is named but not created here, and keptNowhere relies on that to tell whether a
// run made it.
QProcessEnvironment tst_FlashRecords::environment(const QString &state) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUILLMAR_RECORDS"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(state));
    return env;
}

void tst_FlashRecords::flashedThenRead_data()
{
    QTest::addColumn<QStringList>("where"); // the records' options, the same for writing and reading
    QTest::addColumn<QString>("state");
    QTest::newRow("a file named") << QStringList{"--records", m_dir.filePath("named.sqlite")} << "state-named";
    // As README shows it: no option, the state folder's file.
    QTest::newRow("the default file") << QStringList{} << "state-default";
}

// One flash, then several reads with the same options and environment; a read with other ones
// would look in another store.
void tst_FlashRecords::flashedThenRead()
{
    QFETCH(QStringList, where);
    QFETCH(QString, state);
    const QString img = image(3000, state + ".bin");
    QFile file(img);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Computed here from the file on disk, so the recorded hash is checked against an independent
    // value. toHex gives lower-case digits and the comparison is case-sensitive.
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
    const QProcessEnvironment env = environment(state);

    const ProcessRun flash =
        Run(kSim, QStringList{"--tty", "ttyACM140", "--", kFlash, "--operator", "line 3"} + where + QStringList{img},
            120000, env);
    QVERIFY2(flash.exitCode == 0, qPrintable(flash.out.join(u'\n') + flash.err));
    if (where.isEmpty())
        QVERIFY(QFile::exists(m_dir.filePath(state + "/quillmar/records.sqlite")));

    const ProcessRun history = Run(kFlash, where + QStringList{"--history", "--json"}, 30000, env);
    QCOMPARE(history.exitCode, 0);
    const QList<QJsonObject> records = JsonLines(history);
    // Must come before first(), which may not be called on an empty list. The failing QCOMPARE
    // leaves the test here.
    QCOMPARE(records.size(), qsizetype(1));
    const QJsonObject &r = records.first();
    QCOMPARE(r.value("outcome").toString(), QString("flashed"));
    QCOMPARE(r.value("ok").toBool(), true);
    QCOMPARE(r.value("image_sha256").toString(), sha);
    QCOMPARE(r.value("image_size").toInteger(), qint64(3000));
    QCOMPARE(r.value("image_path").toString(), img);
    QCOMPARE(r.value("port").toString(), QString("ttyACM140"));
    QVERIFY2(r.value("slot").toString().startsWith("/dev/serial/by-path/"), qPrintable(r.value("slot").toString()));
    QCOMPARE(r.value("station").toString(), QSysInfo::machineHostName());
    QCOMPARE(r.value("operator").toString(), QString("line 3"));
    QCOMPARE(r.value("board_number").toInt(), 1);
    // A null or absent value also converts to an empty string, so this only says that no id text
    // was given.
    QCOMPARE(r.value("board_id").toString(), QString());
    QCOMPARE(r.value("attempt").toInt(), 1);
    QCOMPARE(r.value("format").toString(), QString("bin"));
    QCOMPARE(r.value("pace").toString(), QString("fixed"));
    QCOMPARE(r.value("start_address").toInteger(), qint64(0x800C800));
    QVERIFY(!r.value("tool_version").toString().isEmpty());
    QVERIFY(!r.value("ended_at").toString().isEmpty());

    // The image finds it by its bytes, a CRC it does not have does not.
    const auto count = [&](const QStringList &filter) {
        return JsonLines(Run(kFlash, where + QStringList{"--history", "--json"} + filter, 30000, env)).size();
    };
    QCOMPARE(count({"--image", img}), qsizetype(1));
    // Flipping the lowest bit always gives a different value that still fits 16 bits: 0x1A2B
    // becomes 0x1A2A.
    const quint16 otherCrc = quint16(r.value("image_crc").toInt() ^ 1);
    QCOMPARE(count({"--image", QString::number(otherCrc, 16)}), qsizetype(0));
    QCOMPARE(count({"--board", "nothing-such"}), qsizetype(0));

    const ProcessRun summary = Run(kFlash, where + QStringList{"--summary", "--json"}, 30000, env);
    const QList<QJsonObject> rows = JsonLines(summary);
    QCOMPARE(rows.size(), qsizetype(1));
    QCOMPARE(rows.first().value("boards").toInt(), 1);
    QCOMPARE(rows.first().value("attempts").toInt(), 1);
    QCOMPARE(rows.first().value("passed").toInt(), 1);
    QCOMPARE(rows.first().value("first_pass").toInt(), 1);
    QVERIFY(rows.first().value("outcomes").toObject().isEmpty()); // no attempt failed

    // The attempt's log is on the record, found by the id's beginning; the
    // slot is named by its USB socket.
    QVERIFY2(r.value("slot_label").toString().startsWith("usb-"), qPrintable(r.value("slot_label").toString()));
    // isNull is false for an absent key, so the field must be there and hold null.
    QVERIFY(r.value("detail").isNull());
    // Eight characters are enough to be unambiguous, as the store holds a single record.
    const ProcessRun log =
        Run(kFlash, where + QStringList{"--history", "--log", r.value("id").toString().left(8)}, 30000, env);
    QCOMPARE(log.exitCode, 0);
    QVERIFY2(log.out.size() > 2 && log.out.first().startsWith("+") && log.out.last().endsWith(" ms\tконтроллер прошит"),
             qPrintable(log.out.join(u'\n')));

    // The text form a person reads names the port and the outcome.
    const ProcessRun text = Run(kFlash, where + QStringList{"--history"}, 30000, env);
    QVERIFY2(text.out.size() == 2 && text.out.last().contains("ttyACM140") && text.out.last().contains("flashed"),
             qPrintable(text.out.join(u'\n')));
}

void tst_FlashRecords::killedMidUpdate()
{
    // A device that never boots, tried again and again: long enough to kill
    // the run once its started record is in.
    const QString img = image(300, "killed.bin");
    const QString db = m_dir.filePath("killed.sqlite");
    // With bash -c the arguments after the script count from $0: the flasher, the database, the
    // image. The grep pattern needs JSON without spaces around the colon. KILL cannot be caught,
    // so the run has no chance to write how it ended.
    const QString script = QStringLiteral(
        "\"$0\" --records \"$1\" --retries 50 \"$2\" > /dev/null 2>&1 & pid=$!; "
        "until \"$0\" --records \"$1\" --history --json | grep -q '\"outcome\":\"started\"'; do sleep 0.1; done; "
        "kill -KILL $pid; wait $pid; echo \"status $?\"");
    const ProcessRun killed =
        Run(kSim, {"--tty", "ttyACM141", "--never-boot", "--", "bash", "-c", script, kFlash, db, img}, 120000);
    // A shell reports a process ended by a signal as 128 plus its number: 128 + 9 = 137. value(0)
    // gives an empty string when nothing was printed, which fails here without a crash.
    QCOMPARE(killed.out.value(0), QString("status 137"));

    const ProcessRun history = Run(kFlash, {"--records", db, "--history", "--json"}, 30000);
    const QList<QJsonObject> records = JsonLines(history);
    QCOMPARE(records.size(), qsizetype(1));
    // The polling loop saw this record as "started" while the run was alive; read after the kill,
    // it has to say "interrupted".
    QCOMPARE(records.first().value("outcome").toString(), QString("interrupted"));
    QCOMPARE(records.first().value("ok").toBool(), false);
    QVERIFY(records.first().value("ended_at").isNull());
}

void tst_FlashRecords::keptNowhere_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("variable"); // QUILLMAR_RECORDS, "(unset)" for none
    QTest::addColumn<bool>("inVariable");  // the file QUILLMAR_RECORDS names gets the record
    const QString named = m_dir.filePath("variable.sqlite");
    QTest::newRow("--no-records over the variable") << QStringList{"--no-records"} << named << false;
    QTest::newRow("the variable says none") << QStringList{} << "none" << false;
    // The counterpart of the other rows: it proves the variable is obeyed, so a missing file there
    // is not just a variable nobody reads.
    QTest::newRow("the variable names a file") << QStringList{} << named << true;
}

void tst_FlashRecords::keptNowhere()
{
    QFETCH(QStringList, args);
    QFETCH(QString, variable);
    QFETCH(bool, inVariable);
    // A folder for each row, for example "state-nowhere-the_variable_says_none", so one made by
    // another row cannot be mistaken for this row's.
    const QString state = QStringLiteral("state-nowhere-%1").arg(QTest::currentDataTag()).replace(u' ', u'_');
    QProcessEnvironment env = environment(state);
    // Has to follow environment(), which removes this variable.
    env.insert("QUILLMAR_RECORDS", variable);
    // Rows share this file name; a leftover would spoil the check at the end. Nothing to remove is
    // fine.
    QFile::remove(m_dir.filePath("variable.sqlite"));
    const ProcessRun flash =
        Run(kSim, QStringList{"--tty", "ttyACM142", "--", kFlash} + args + QStringList{image(9, "nowhere.bin")}, 120000,
            env);
    QVERIFY2(flash.exitCode == 0, qPrintable(flash.err));
    // The default file is never made.
    QVERIFY(!QDir(m_dir.filePath(state)).exists());
    QCOMPARE(QFile::exists(m_dir.filePath("variable.sqlite")), inVariable);
}

// Another program takes the records file's write lock once the update has
// begun and keeps it: the board is flashed but its result is not on the
// record, and the exit status says so.
void tst_FlashRecords::recordNotKept()
{
    const QString img = image(3000, "unkept.bin");
    const QString db = m_dir.filePath("locked.sqlite");
    // Both outputs go to files, leaving the status line alone on the script's stdout. The locker
    // starts only after the "started" record is seen, because an earlier lock would block that
    // record too. isolation_level=None leaves transactions to the explicit BEGIN. The locker is
    // killed after the wait, so the lock outlasts the update and is gone before the history is
    // read below.
    const QString script = QStringLiteral(
        "\"$0\" --records \"$1\" --json \"$2\" > \"$3.out\" 2> \"$3.err\" & pid=$!; "
        "until \"$0\" --records \"$1\" --history --json | grep -q '\"outcome\":\"started\"'; do sleep 0.1; done; "
        "python3 -c 'import sqlite3, sys, time; c = sqlite3.connect(sys.argv[1], isolation_level=None); "
        "c.execute(\"BEGIN EXCLUSIVE\"); time.sleep(600)' \"$1\" & locker=$!; "
        "wait $pid; echo \"status $?\"; kill $locker");
    const ProcessRun run = Run(
        kSim, {"--tty", "ttyACM143", "--", "bash", "-c", script, kFlash, db, img, m_dir.filePath("unkept")}, 120000);
    QFile out(m_dir.filePath("unkept.out"));
    QFile err(m_dir.filePath("unkept.err"));
    QVERIFY(out.open(QIODevice::ReadOnly) && err.open(QIODevice::ReadOnly));
    const QString said = QString::fromUtf8(err.readAll());
    QVERIFY2(run.out.value(0) == QStringLiteral("status 3"), qPrintable(run.out.join(u'\n') + run.err + said));
    QVERIFY2(
        said.contains(QStringLiteral("quillmar-flash: flashed, but not on the record: 1 record not kept at ") + db),
        qPrintable(said));
    // Keeps the last result event. The empty piece after the final newline parses to an empty
    // object and is passed over.
    QJsonObject result;
    for (const QByteArray &line : out.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("event").toString() == QStringLiteral("result"))
            result = o;
    }
    QCOMPARE(result.value("outcome").toString(), QString("flashed"));
    // isBool is needed as well: an absent key also converts to false.
    QVERIFY(result.value("recorded").isBool() && !result.value("recorded").toBool());

    // Its start is on the record, its end is not: the board reads interrupted.
    const QList<QJsonObject> records = JsonLines(Run(kFlash, {"--records", db, "--history", "--json"}, 30000));
    QCOMPARE(records.size(), qsizetype(1));
    QCOMPARE(records.first().value("outcome").toString(), QString("interrupted"));
}

// --history and --summary on a file that is no records store (given by
// mistake) read no records and leave it as it was.
void tst_FlashRecords::readingChangesNothing()
{
    // A valid SQLite database with a table of its own, so it opens without error and only its
    // content shows that it is no records store.
    const QString db = m_dir.filePath("foreign.sqlite");
    QVERIFY(QProcess::execute("python3", {"-c",
                                          "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]);"
                                          " c.execute('CREATE TABLE t (x)'); c.commit()",
                                          db})
            == 0);
    QFile file(db);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    // Closed so that the second open reads from the start again, after the queries have run.
    file.close();
    for (const char *query : {"--history", "--summary"}) {
        const ProcessRun read = Run(kFlash, {"--records", db, query, "--json"}, 30000);
        // Such a file counts as an empty history: success, with nothing on either stream.
        QCOMPARE(read.exitCode, 0);
        QVERIFY2(read.out.isEmpty() && read.err.isEmpty(), qPrintable(read.out.join(u'\n') + read.err));
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
    // SQLite keeps a write-ahead log beside the database under this name; comparing the main
    // file's bytes would not reveal one.
    QVERIFY(!QFile::exists(db + "-wal"));
}

// The same bytes flashed from a .bin and from a .hex at one address are one
// image to the summary: one row, both boards, under the path flashed last.
void tst_FlashRecords::sameBytesOneSummaryRow()
{
    const QString bin = image(300, "app.bin");
    QFile file(bin);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QFile hex(m_dir.filePath("app.hex"));
    QVERIFY(hex.open(QIODevice::WriteOnly) && hex.write(recordwriter::IhexImage(bytes, 0x0800C800)) > 0);
    hex.close();
    const QStringList where{"--records", m_dir.filePath("same-bytes.sqlite")};
    for (const QString &img : {bin, hex.fileName()}) {
        const ProcessRun flash = Run(kSim, QStringList{"--tty", "ttyACM144", "--", kFlash} + where + QStringList{img});
        QVERIFY2(flash.exitCode == 0, qPrintable(flash.out.join(u'\n') + flash.err));
    }
    const QList<QJsonObject> rows = JsonLines(Run(kFlash, where + QStringList{"--summary", "--json"}, 30000));
    QCOMPARE(rows.size(), qsizetype(1));
    QCOMPARE(rows.first().value("boards").toInt(), 2);
    QCOMPARE(rows.first().value("image_path").toString(), hex.fileName());
    QCOMPARE(rows.first().value("image_sha256").toString(),
             QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(rows.first().value("start_address").toInteger(), qint64(0x0800C800));
}

// A line's server over TLS, its certificate checked (verify-full): with the
// line's CA the update flashes and is on the server; with another CA the run
// is refused before it opens any port, with libpq's words for the
// certificate, and nothing waits in a spool that could never be sent.
void tst_FlashRecords::serverOverTls_data()
{
    QTest::addColumn<QString>("ca");   // "line" or "other"
    QTest::addColumn<QString>("host"); // as the URI names the server
    QTest::addColumn<QString>("refusal");
    QTest::newRow("the line's CA") << "line"
                                   << "127.0.0.1" << QString();
    QTest::newRow("another CA") << "other"
                                << "127.0.0.1"
                                << "certificate verify failed";
    QTest::newRow("a name the certificate does not give") << "line"
                                                          << "localhost"
                                                          << "does not match host name \"localhost\"";
}

void tst_FlashRecords::serverOverTls()
{
    QFETCH(QString, ca);
    QFETCH(QString, host);
    QFETCH(QString, refusal);
    ThrowawayPostgres server(ThrowawayPostgres::Listen::Tls);
    if (!server.isRunning())
        QSKIP(qPrintable(server.error()));
    const QString uri = server.tlsUri(ca == u"line" ? server.caFile() : server.otherCaFile(), host);
    const QString state = QStringLiteral("state-tls-%1").arg(qHash(QByteArray(QTest::currentDataTag())));
    const QProcessEnvironment env = environment(state);
    const QString img = image(300, state + ".bin");
    const ProcessRun flash = Run(kSim, {"--tty", "ttyACM177", "--", kFlash, "--records", uri, img}, 120000, env);
    const QString said = flash.out.join(u'\n') + flash.err;
    if (refusal.isEmpty()) {
        QVERIFY2(flash.exitCode == 0, qPrintable(said));
        QVERIFY2(!flash.err.contains(u"spool"), qPrintable(said));
        QCOMPARE(server.psql(QStringLiteral("SELECT outcome FROM records")), QStringLiteral("flashed"));
        return;
    }
    QCOMPARE(flash.exitCode, 2);
    QVERIFY2(flash.err.contains(refusal), qPrintable(said));
    QVERIFY2(flash.err.contains(u"nothing done"), qPrintable(said));
    QVERIFY2(!said.contains(u"ttyACM177"), qPrintable(said));
    QVERIFY2(QDir(m_dir.filePath(state + QStringLiteral("/quillmar"))).entryList({"spool-*"}).isEmpty(),
             qPrintable(said));
    QCOMPARE(server.psql(QStringLiteral("SELECT to_regclass('records') IS NULL")), QStringLiteral("t"));
}

void tst_FlashRecords::readingRefused_data()
{
    QTest::addColumn<QStringList>("args"); // %1: a FIFO made for the row
    QTest::addColumn<QString>("err");      // %1: its path
    QTest::newRow("history from a FIFO") << QStringList{"--history", "--records", "%1"}
                                         << "quillmar-flash: cannot open the records at %1: a FIFO, not a regular file";
    QTest::newRow("summary from a FIFO") << QStringList{"--summary", "--json", "--records", "%1"}
                                         << "quillmar-flash: cannot open the records at %1: a FIFO, not a regular file";
    QTest::newRow("history from a device")
        << QStringList{"--history", "--records", "/dev/zero"}
        << "quillmar-flash: cannot open the records at /dev/zero: a character device, not a regular file";
    // A device is no image, nor the path of one a record names.
    QTest::newRow("the image a device") << QStringList{"--history", "--records", "%1.sqlite", "--image", "/dev/zero"}
                                        << "quillmar-flash: --image /dev/zero: a character device, not a regular file";
    QTest::newRow("the image a FIFO") << QStringList{"--summary", "--records", "%1.sqlite", "--image", "%1"}
                                      << "quillmar-flash: --image %1: a FIFO, not a regular file";
}

// Reading what is not a records file (nor an image) is refused at once,
// exit 1, never waited on or read as no records.
void tst_FlashRecords::readingRefused()
{
    QFETCH(QStringList, args);
    QFETCH(QString, err);
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    args.replaceInStrings(QStringLiteral("%1"), fifo);
    const ProcessRun read = Run(kFlash, args, 20000);
    QVERIFY(!read.timedOut);
    QCOMPARE(read.exitCode, 1);
    QCOMPARE(read.out, QStringList());
    QCOMPARE(read.err, err.arg(fifo) + u'\n');
}

// A stop while the records file is locked by another program ends the run
// there, said as a stop: the image loaded, nothing was touched.
void tst_FlashRecords::stopWhileTheRecordsWait()
{
    const QString db = m_dir.filePath("locked.sqlite");
    QProcess holder;
    holder.start("python3", {"-c",
                             "import sqlite3, sys, time; c = sqlite3.connect(sys.argv[1], isolation_level=None);"
                             " c.execute('CREATE TABLE IF NOT EXISTS t (x)'); c.execute('BEGIN EXCLUSIVE');"
                             " print('held', flush=True); time.sleep(60)",
                             db});
    QVERIFY(holder.waitForReadyRead(20000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));

    QProcess flash;
    flash.setProcessEnvironment(environment("state-locked"));
    flash.start(kFlash, {"--json", "--records", db, image(300, "locked.bin")});
    QVERIFY(flash.waitForStarted());
    // Well inside the file's own lock wait (5 s), and past the start.
    QTest::qWait(1000);
    flash.terminate();
    QVERIFY(flash.waitForFinished(20000));
    holder.kill();
    holder.waitForFinished();
    QCOMPARE(flash.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(flash.readAllStandardError()),
             QStringLiteral("quillmar-flash: stopped by signal 15 before any update\n"));
    // The image's load comes first; the run's one result ends it.
    QList<QByteArray> out = flash.readAllStandardOutput().split('\n');
    out.removeAll(QByteArray());
    QVERIFY(!out.isEmpty());
    const QJsonObject result = QJsonDocument::fromJson(out.last()).object();
    QCOMPARE(result.value("event").toString(), QString("result"));
    QCOMPARE(result.value("outcome").toString(), QString("cancelled"));
}

// Gives the test an event loop application without a GUI, so it runs with no display.
QTEST_GUILESS_MAIN(tst_FlashRecords)
#include "tst_flashrecords.moc"
