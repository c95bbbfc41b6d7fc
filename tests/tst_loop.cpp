// The automatic loop in real time: quillmar-flash --loop against simulated
// adapters whose boards come and go, one of them pulled out and plugged back.
// The runs allow replies 100 ms of grace: what is tested is the loop, and a
// loaded machine now and then holds a data reply past the fixed window.
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QMap>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "throwawaypostgres.h"

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace {

const QString kFlash = QStringLiteral(QUILLMAR_FLASH);
const QString kSim = QStringLiteral(QUILLMAR_SIM);

struct RunResult
{
    int exitCode = -1;
    QList<QJsonObject> events; // stdout, one JSON object a line
    QString err;
};

RunResult Run(const QStringList &args, const QByteArray &input = QByteArray(), int timeoutMs = 150000)
{
    QProcess p;
    p.start(kSim, args);
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
    }
    RunResult r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject())
            qWarning("not a JSON object: %s", line.constData());
        r.events << doc.object();
    }
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QList<QJsonObject> WithEvent(const QList<QJsonObject> &events, const QString &name)
{
    QList<QJsonObject> found;
    for (const QJsonObject &o : events)
        if (o.value("event").toString() == name)
            found << o;
    return found;
}

// The records a run kept in `records`, newest first, as --history --json gives them.
QList<QJsonObject> History(const QString &records)
{
    QProcess p;
    p.start(kFlash, {"--history", "--json", "--records", records});
    if (!p.waitForFinished(30000))
        p.kill();
    QList<QJsonObject> found;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            found << QJsonDocument::fromJson(line).object();
    return found;
}

QByteArray FileContent(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// The image of the numbered runs: the loop's, with 16 erased bytes kept for
// the number at kNumberOffset.
constexpr int kNumberOffset = 1024;
const QString kNumberAt = QStringLiteral("0x800CC00"); // the default start address + kNumberOffset

// The number a board's flash holds at its place (u32le), or -1 when any other
// byte differs from the image.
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

} // namespace

class tst_Loop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void boardsComeAndGo();
    void slotByTtyFollowsItsSocket();
    void stdinTrigger();
    void profileSlotsAlone();
    void endsAsSaid_data();
    void endsAsSaid();
    void numberedBoards();
    void twoStationsShareAPool();
    void numberingRefused_data();
    void numberingRefused();
    void resultHook_data();
    void resultHook();
    void boardReplaced_data();
    void boardReplaced();

private:
    QString numberedImage();

    QTemporaryDir m_dir;
    QString m_image;
    QByteArray m_content;
};

void tst_Loop::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_content.resize(3000);
    QRandomGenerator rng(17);
    for (char &c : m_content)
        c = char(rng.bounded(256));
    m_image = m_dir.filePath("image.bin");
    QFile f(m_image);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(m_content), m_content.size());
}

// Three adapters, two boards each. The third adapter is pulled out during
// its first board's update and plugged back (under a new name, in the same
// socket): that update is lost, and the board, still in the fixture and
// showing what the lost update did to it, is the same board: its slot waits
// for it to be taken out and neither counts nor updates it again. The other
// boards end flashed; the lost update fails the run.
void tst_Loop::boardsComeAndGo()
{
    const QString out = m_dir.filePath("flash");
    const QStringList sim{"--tty",    "ttyACM120", "--adapters", "3",      "--boards",    "2:1500:1500",
                          "--unplug", "3:4500",    "--replug",   "3:7000", "--flash-out", out};
    const QStringList flash{kFlash,    "--loop", "--all",  "--count",   "5",
                            "--grace", "100",    "--json", "--records", m_dir.filePath("comeandgo.sqlite"),
                            m_image};
    const RunResult r = Run(sim + QStringList{"--"} + flash);
    QVERIFY2(r.exitCode == 1, qPrintable(r.err));

    for (const QString tty : {"ttyACM120", "ttyACM121"})
        for (int k = 1; k <= 2; ++k)
            QVERIFY2(FileContent(QStringLiteral("%1.%2.%3").arg(out, tty).arg(k)) == m_content,
                     qPrintable(QStringLiteral("%1 board %2").arg(tty).arg(k)));

    // One result per board, numbered through the run; the lost one on the
    // third slot, as its first board.
    const QList<QJsonObject> results = WithEvent(r.events, "result");
    QCOMPARE(results.size(), 5);
    QStringList lost;
    QList<int> numbers;
    for (const QJsonObject &o : results) {
        numbers << o.value("board").toInt();
        if (o.value("outcome").toString() != "flashed")
            lost << QStringLiteral("%1 %2 %3")
                        .arg(o.value("slot").toString(), o.value("outcome").toString())
                        .arg(o.value("slot_board").toInt());
    }
    std::sort(numbers.begin(), numbers.end());
    QCOMPARE(numbers, QList<int>({1, 2, 3, 4, 5}));
    QCOMPARE(lost, QStringList{"ttyACM122 port_lost 1"});
    // The slot said it was unplugged, and came back at the new name asking
    // for the board to be taken out.
    bool unplugged = false;
    bool back = false;
    for (const QJsonObject &o : WithEvent(r.events, "slot")) {
        if (o.value("slot").toString() != "ttyACM122")
            continue;
        unplugged = unplugged || o.value("state").toString() == "unplugged";
        back = back
            || (unplugged && o.value("device").toString() == "ttyACM123"
                && o.value("state").toString() == "remove_board");
    }
    QVERIFY(unplugged);
    QVERIFY(back);

    QStringList summary;
    for (const QJsonObject &o : WithEvent(r.events, "summary"))
        summary << QStringLiteral("%1 %2 %3")
                       .arg(o.value("slot").toString())
                       .arg(o.value("passed").toInt())
                       .arg(o.value("failed").toInt());
    summary.sort();
    QCOMPARE(summary, QStringList({"ttyACM120 2 0", "ttyACM121 2 0", "ttyACM122 0 1"}));

    // On the record: every board, numbered as in the results; the plugged
    // back adapter's boards under the slot (its socket) it had before.
    const QList<QJsonObject> records = History(m_dir.filePath("comeandgo.sqlite"));
    QCOMPARE(records.size(), 5);
    QSet<int> recorded;
    QSet<QString> thirdSlot;
    QStringList notFlashed;
    for (const QJsonObject &o : records) {
        recorded << o.value("board_number").toInt();
        const QString port = o.value("port").toString();
        if (port == "ttyACM122" || port == "ttyACM123")
            thirdSlot << o.value("slot").toString();
        if (o.value("outcome").toString() != "flashed")
            notFlashed << port + " " + o.value("outcome").toString();
    }
    QCOMPARE(recorded.size(), 5);
    QCOMPARE(notFlashed, QStringList{"ttyACM122 port_lost"});
    QCOMPARE(thirdSlot.size(), 1);
    QVERIFY2(thirdSlot.begin()->startsWith("/dev/serial/by-path/"), qPrintable(*thirdSlot.begin()));
}

// A slot named by its tty is the USB socket that tty was on: the adapter
// pulled out between boards and plugged back under another name keeps it.
void tst_Loop::slotByTtyFollowsItsSocket()
{
    const QString out = m_dir.filePath("bytty");
    const RunResult r =
        Run({"--tty",       "ttyACM220", "--boards", "2:1500:1500", "--unplug",     "1:10500", "--replug",  "1:11000",
             "--flash-out", out,         "--",       kFlash,        "--loop",       "--port",  "ttyACM220", "--count",
             "2",           "--grace",   "100",      "--json",      "--no-records", m_image});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QStringList results;
    for (const QJsonObject &o : WithEvent(r.events, "result"))
        results << QStringLiteral("%1 %2 %3")
                       .arg(o.value("slot").toString(), o.value("port").toString(), o.value("outcome").toString());
    QCOMPARE(results, QStringList({"ttyACM220 ttyACM220 flashed", "ttyACM220 ttyACM221 flashed"}));
    // The port event names the tty the adapter came back as.
    QStringList ports;
    for (const QJsonObject &o : WithEvent(r.events, "port"))
        ports << o.value("port").toString();
    QCOMPARE(ports, QStringList({"ttyACM220", "ttyACM221"}));
    const QStringList flashes = QDir(m_dir.path()).entryList({"bytty.*"}, QDir::Files);
    QCOMPARE(flashes.size(), 2);
    for (const QString &f : flashes)
        QVERIFY2(FileContent(m_dir.filePath(f)) == m_content, qPrintable(f));
}

// A profile's two slots among three adapters: the slots' boards are flashed
// and named by their labels; the third adapter, perhaps a neighbouring
// fixture's, is never opened, so its boards receive nothing.
void tst_Loop::profileSlotsAlone()
{
    const QString out = m_dir.filePath("profiled");
    const QString profile = m_dir.filePath("two-slots.json");
    QFile file(profile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"image", m_image},
                                         {"grace", 100},
                                         {"records", ""},
                                         {"slots", QJsonArray{QJsonObject{{"port", "ttyACM224"}, {"label", "Left"}},
                                                              QJsonObject{{"port", "ttyACM225"}, {"label", "Right"}}}}})
                   .toJson());
    file.close();
    const RunResult r = Run({"--tty", "ttyACM224", "--adapters", "3", "--boards", "2:2000:3000", "--flash-out", out,
                             "--", kFlash, "--loop", "--count", "4", "--json", "--profile", profile});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QMap<QString, int> flashed;
    for (const QJsonObject &o : WithEvent(r.events, "result")) {
        QCOMPARE(o.value("outcome").toString(), QString("flashed"));
        ++flashed[o.value("slot").toString()];
    }
    QCOMPARE(flashed, (QMap<QString, int>{{"Left", 2}, {"Right", 2}}));
    for (const QString tty : {"ttyACM224", "ttyACM225"})
        for (int k = 1; k <= 2; ++k)
            QVERIFY2(FileContent(QStringLiteral("%1.%2.%3").arg(out, tty).arg(k)) == m_content,
                     qPrintable(QStringLiteral("%1 board %2").arg(tty).arg(k)));
    const QStringList third = QDir(m_dir.path()).entryList({"profiled.ttyACM226*"});
    QVERIFY2(third.isEmpty(), qPrintable(third.join(' ')));
}

void tst_Loop::boardReplaced_data()
{
    QTest::addColumn<QStringList>("sim");   // after --tty, --boards
    QTest::addColumn<QStringList>("flash"); // after --loop, before the image
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<int>("boards"); // boards the simulator has

    // Each board leaves 100 ms after its check, the next arrives 300 ms later:
    // the first board's verdict polls meet the second, whose own meet nobody.
    QTest::newRow("gone before the verdict")
        << QStringList{"--boards", "2:300:100"} << QStringList{"--count", "2"} << false << 2;
    // The first attempt's verdict polls meet the second board; no retry goes
    // to it, and its flash gets no number.
    QTest::newRow("gone before the verdict, retried, numbered")
        << QStringList{"--boards", "2:200:100"}
        << QStringList{"--count", "1", "--retries", "1", "--number-at", kNumberAt} << true << 2;
    // A 20,480-byte image and boards that stay 3 s after a check, and a data
    // frame's reply held past the wait: the first check fails, the retry
    // starts, the board leaves during it and the next arrives.
    QTest::newRow("gone during the retry")
        << QStringList{"--boards", "2:300:3000", "--hold", "5:200:300"}
        << QStringList{"--count", "2", "--retries", "1", "--image-size", "20480"} << false << 2;
}

// A board leaves mid-update and the next, blank, takes its place. Whatever
// the timing, a board reported passed holds its own image, a board that does
// not is reported failed, no serial number is in two boards' flash, the run
// ends by itself, and its exit status, results and records say the same.
void tst_Loop::boardReplaced()
{
    QFETCH(QStringList, sim);
    QFETCH(QStringList, flash);
    QFETCH(bool, numbered);
    QFETCH(int, boards);
    static int run = 0;
    const QString tty = QStringLiteral("ttyACM26%1").arg(run);
    const QString out = m_dir.filePath(QStringLiteral("replaced%1").arg(run));
    const QString records = m_dir.filePath(QStringLiteral("replaced%1.sqlite").arg(run));
    ++run;
    QString image = numbered ? numberedImage() : m_image;
    const qsizetype sizeAt = flash.indexOf("--image-size");
    if (sizeAt >= 0) {
        // A larger image of the same bytes over and over.
        const int size = flash.at(sizeAt + 1).toInt();
        flash.remove(sizeAt, 2);
        image = m_dir.filePath(QStringLiteral("replaced%1.bin").arg(run));
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(m_content.repeated(size / m_content.size() + 1).left(size)) == size);
    }
    const QByteArray content = FileContent(image);

    const RunResult r = Run(QStringList{"--tty", tty} + sim + QStringList{"--flash-out", out, "--", kFlash, "--loop"}
                            + flash + QStringList{"--grace", "100", "--json", "--records", records, image});
    QVERIFY2(r.exitCode == 0 || r.exitCode == 1, qPrintable(r.err));

    QMap<int, QJsonObject> last;         // each board's final result, by its number in the run
    QMap<QPair<int, int>, QString> said; // (board, attempt): outcome
    for (const QJsonObject &o : WithEvent(r.events, "result")) {
        said.insert({o.value("board").toInt(), o.value("attempt").toInt()}, o.value("outcome").toString());
        if (o.value("final").toBool())
            last.insert(o.value("board").toInt(), o);
    }
    QCOMPARE(last.size(), flash.at(flash.indexOf("--count") + 1).toInt());
    bool allPassed = true;
    QSet<qint64> numbers;
    for (int k = 1; k <= boards; ++k) {
        const QByteArray held = FileContent(QStringLiteral("%1.%2.%3").arg(out, tty).arg(k));
        const qint64 number = numbered ? NumberIn(held, content) : -1;
        QVERIFY2(number < 0 || !numbers.contains(number), qPrintable(QStringLiteral("number %1 twice").arg(number)));
        numbers << number;
        const bool holdsItsImage = numbered ? number >= 0 : held == content;
        if (!last.contains(k)) {
            // A board the run never took got nothing.
            QVERIFY2(held.isEmpty() || held == QByteArray(held.size(), '\xFF'), qPrintable(QString::number(k)));
            continue;
        }
        const QJsonObject &result = last.value(k);
        const bool ok = result.value("ok").toBool();
        allPassed = allPassed && ok;
        QVERIFY2(!ok || holdsItsImage, qPrintable(QStringLiteral("board %1 passed without its image").arg(k)));
        if (numbered && ok)
            QCOMPARE(number, result.value("number").toInteger(-1));
    }
    QCOMPARE(r.exitCode, allPassed ? 0 : 1);

    QMap<QPair<int, int>, QString> recorded;
    for (const QJsonObject &o : History(records))
        recorded.insert({o.value("board_number").toInt(), o.value("attempt").toInt()}, o.value("outcome").toString());
    QCOMPARE(recorded, said);
}

QString tst_Loop::numberedImage()
{
    QByteArray content = m_content;
    content.replace(kNumberOffset, 16, QByteArray(16, '\xFF'));
    const QString path = m_dir.filePath("numbered.bin");
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(content);
    return path;
}

// Two adapters, two boards each, each board numbered from a new pool: the
// four boards' flash holds four distinct consecutive numbers at the place,
// each its record's serial_number and its result's number, and every other
// byte is the image's.
void tst_Loop::numberedBoards()
{
    const QString image = numberedImage();
    const QByteArray content = FileContent(image);
    const QString out = m_dir.filePath("numbered");
    const QString records = m_dir.filePath("numbered.sqlite");
    const RunResult r = Run({"--tty",       "ttyACM240",      "--adapters", "2",     "--boards",
                             "2:1000:1500", "--flash-out",    out,          "--",    kFlash,
                             "--loop",      "--all",          "--count",    "4",     "--grace",
                             "100",         "--json",         "--records",  records, "--number-at",
                             kNumberAt,     "--number-first", "1001",       image});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));

    QList<qint64> inFlash;
    QMap<QString, QList<qint64>> byPort; // in the order the port's boards came
    for (const QString tty : {"ttyACM240", "ttyACM241"}) {
        for (int k = 1; k <= 2; ++k) {
            const qint64 number = NumberIn(FileContent(QStringLiteral("%1.%2.%3").arg(out, tty).arg(k)), content);
            QVERIFY2(number >= 0, qPrintable(QStringLiteral("%1 board %2").arg(tty).arg(k)));
            inFlash << number;
            byPort[tty] << number;
        }
    }
    std::sort(inFlash.begin(), inFlash.end());
    QCOMPARE(inFlash, (QList<qint64>{1001, 1002, 1003, 1004}));

    QList<qint64> announced;
    for (const QJsonObject &o : WithEvent(r.events, "result"))
        announced << o.value("number").toInteger(-1);
    std::sort(announced.begin(), announced.end());
    QCOMPARE(announced, inFlash);

    // Each port's records, oldest first, name the numbers its boards hold.
    QMap<QString, QList<qint64>> recorded;
    QList<QJsonObject> history = History(records);
    std::reverse(history.begin(), history.end());
    for (const QJsonObject &o : history) {
        QCOMPARE(o.value("outcome").toString(), QString("flashed"));
        recorded[QFileInfo(o.value("port").toString()).fileName()] << o.value("serial_number").toInteger(-1);
        // Its log begins with its number, never with the slot's last board's lines.
        QVERIFY2(
            o.value("log").toString().startsWith(
                QStringLiteral("+0 ms board_numbered\tСерийный номер %1 ").arg(o.value("serial_number").toInteger())),
            qPrintable(o.value("log").toString()));
    }
    QCOMPARE(recorded, byPort);

    // --number finds its board's one record.
    QProcess p;
    p.start(kFlash, {"--history", "--json", "--records", records, "--number", "1003"});
    QVERIFY(p.waitForFinished(30000));
    const QList<QByteArray> found = p.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(found.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(found.first()).object().value("serial_number").toInteger(), 1003);
}

// Two stations, each its own process on its own adapter, number their boards
// from one pool on one PostgreSQL server: eight boards, eight numbers.
void tst_Loop::twoStationsShareAPool()
{
    ThrowawayPostgres server;
    if (!server.isRunning())
        QSKIP(qPrintable(server.error()));
    const QString image = numberedImage();
    const QByteArray content = FileContent(image);
    QList<QProcess *> stations;
    for (const QString tty : {"ttyACM242", "ttyACM243"}) {
        auto *p = new QProcess(this);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_STATE_HOME", m_dir.filePath("state-" + tty));
        p->setProcessEnvironment(environment);
        p->start(kSim, {"--tty",       tty,       "--boards",      "4:500:500", "--flash-out", m_dir.filePath("shared"),
                        "--",          kFlash,    "--loop",        "--port",    tty,           "--count",
                        "4",           "--grace", "100",           "--json",    "--records",   server.uri(),
                        "--number-at", kNumberAt, "--number-pool", "line-7",    image});
        stations << p;
    }
    for (QProcess *p : stations) {
        QVERIFY(p->waitForFinished(150000));
        QVERIFY2(p->exitCode() == 0, p->readAllStandardError().constData());
    }
    QList<qint64> numbers;
    for (const QString tty : {"ttyACM242", "ttyACM243"}) {
        for (int k = 1; k <= 4; ++k) {
            const qint64 number =
                NumberIn(FileContent(QStringLiteral("%1.%2.%3").arg(m_dir.filePath("shared"), tty).arg(k)), content);
            QVERIFY2(number >= 0, qPrintable(QStringLiteral("%1 board %2").arg(tty).arg(k)));
            numbers << number;
        }
    }
    std::sort(numbers.begin(), numbers.end());
    QCOMPARE(numbers, (QList<qint64>{1, 2, 3, 4, 5, 6, 7, 8}));
}

void tst_Loop::numberingRefused_data()
{
    QTest::addColumn<QStringList>("args"); // IMAGE: the numbered image; RECORDS: a records file of the row's own
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");    // on stderr
    QTest::addColumn<QString>("outcome"); // of the one JSON result
    // A stdin trigger with nothing on stdin: a run that is not refused ends at once.
    const QStringList loop{"--loop", "--json", "--trigger", "stdin", "--port", "/dev/quillmar-no-such-port"};
    QTest::newRow("a place on code") << loop + QStringList{"--records", "RECORDS", "--number-at", "0x800C804", "IMAGE"}
                                     << 2 << "--number-at 0x800C804 (u32le, 4 bytes) holds"
                                     << "no_image";
    QTest::newRow("a place past the image")
        << loop + QStringList{"--records", "RECORDS", "--number-at", "0x800D3B6", "IMAGE"} << 2
        << "--number-at 0x800D3B6 (u32le, 4 bytes) is outside the image, which spans 0x800C800 to 0x800D3B7"
        << "no_image";
    QTest::newRow("no records") << loop + QStringList{"--no-records", "--number-at", "0x800CC00", "IMAGE"} << 2
                                << "--number-at takes each board's number from the records"
                                << "no_image";
    // The image loaded: what is missing is the numbers.
    QTest::newRow("a server that does not answer")
        << loop + QStringList{"--records", "postgresql://line@127.0.0.1:1/flash", "--number-at", "0x800CC00", "IMAGE"}
        << 1 << "numbers unavailable: server not reachable"
        << "numbers_unavailable";
    QTest::newRow("a first number for a pool that exists")
        << loop + QStringList{"--records", "RECORDS", "--number-at", "0x800CC00", "--number-first", "5", "IMAGE"} << 2
        << "--number-first: pool \"numbered.bin\" exists (its next number is 5)"
        << "numbers_unavailable";
}

// Numbering that cannot be done as asked is refused before any board.
void tst_Loop::numberingRefused()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QFETCH(QString, outcome);
    const QString records = m_dir.filePath(QStringLiteral("refused-%1.sqlite").arg(QTest::currentDataTag()));
    args.replaceInStrings(QRegularExpression("^IMAGE$"), numberedImage());
    args.replaceInStrings(QRegularExpression("^RECORDS$"), records);
    const auto run = [&](QProcess &p) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_STATE_HOME", m_dir.filePath("state-refused"));
        p.setProcessEnvironment(environment);
        p.start(kFlash, args);
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(60000));
    };
    if (args.contains("--number-first")) {
        // The first run makes the pool; the second may not start it again.
        QProcess first;
        run(first);
        QVERIFY2(first.exitCode() == 0, first.readAllStandardError().constData());
    }
    QProcess p;
    run(p);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(said), qPrintable(err));
    QCOMPARE(p.exitCode(), exitCode);
    QList<QJsonObject> results;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value("event") == QStringLiteral("result"))
            results << event;
    }
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().value("outcome").toString(), outcome);
}

// Boards that run their application, started one per line on stdin, each
// line the board's id; the end of input ends the run.
void tst_Loop::stdinTrigger()
{
    const QString out = m_dir.filePath("triggered");
    const RunResult r = Run({"--tty", "ttyACM130", "--app-board", "--boards", "2:0:300", "--flash-out", out, "--",
                             kFlash, "--loop", "--trigger", "stdin", "--grace", "100", "--json", "--records",
                             m_dir.filePath("triggered.sqlite"), m_image},
                            "SN-0001\nSN-0002\n");
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    const QList<QJsonObject> results = WithEvent(r.events, "result");
    QCOMPARE(results.size(), 2);
    QCOMPARE(results[0].value("board_id").toString(), QStringLiteral("SN-0001"));
    QCOMPARE(results[1].value("board_id").toString(), QStringLiteral("SN-0002"));
    QCOMPARE(results[1].value("outcome").toString(), QStringLiteral("flashed"));
    QCOMPARE(FileContent(out + ".ttyACM130.1"), m_content);
    QCOMPARE(FileContent(out + ".ttyACM130.2"), m_content);

    // The ids are on the record with the boards' numbers, newest first.
    QStringList recorded;
    for (const QJsonObject &o : History(m_dir.filePath("triggered.sqlite")))
        recorded << QStringLiteral("%1 %2 %3")
                        .arg(o.value("board_number").toInt())
                        .arg(o.value("board_id").toString(), o.value("outcome").toString());
    QCOMPARE(recorded, QStringList({"2 SN-0002 flashed", "1 SN-0001 flashed"}));
}

// Runs that end without a board and say no more than what happened: stdin
// at its end with no adapter on the slot ends the run (the ids read for
// nothing named), two stop signals while every slot waits call nothing off,
// and a password in --records' URI is warned of and gone from the process's
// arguments while it runs. "PTY" in the arguments is a pseudo-terminal that
// never answers, so its slot waits for a board for good.
void tst_Loop::endsAsSaid_data()
{
    QTest::addColumn<QStringList>("simArgs"); // empty: quillmar-flash runs by itself
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("stopSignals");  // sent once its slot waits
    QTest::addColumn<QString>("said");     // on stderr
    QTest::addColumn<QString>("notShown"); // on stderr, nor in the arguments ps shows
    const QStringList stdinLoop{"--loop", "--trigger", "stdin", "--no-records"};
    QTest::newRow("empty stdin, a serial that matches nothing")
        << QStringList{"--tty", "ttyACM131"} << stdinLoop + QStringList{"--serial", "NO-SUCH-SN"} << QByteArray() << 0
        << QString() << QStringLiteral("board id");
    QTest::newRow("ids on stdin, the port missing")
        << QStringList{"--tty", "ttyACM132"} << stdinLoop + QStringList{"--port", "/dev/quillmar-no-such-port"}
        << QByteArray("B-1\nB-2\n") << 0
        << QStringLiteral("stdin has ended and the slot has no adapter: 2 board ids read were not updated")
        << QString();
    QTest::newRow("two signals while the slot waits")
        << QStringList() << QStringList{"--loop", "--no-records", "--json", "--port", "PTY"} << QByteArray() << 2
        << QStringLiteral("stopped by signal 15: no new boards taken") << QStringLiteral("mid-update");
    QTest::newRow("a password in the records URI")
        << QStringList()
        << QStringList{"--loop", "--json",    "--port",
                       "PTY",    "--records", "postgresql://line:s3cret@/flash?host=/nonexistent-socket-folder"}
        << QByteArray() << 1 << QStringLiteral("keep it in ~/.pgpass instead") << QStringLiteral("s3cret");
}

void tst_Loop::endsAsSaid()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(int, stopSignals);
    QFETCH(QString, said);
    QFETCH(QString, notShown);
    int master = -1;
    int slave = -1;
    QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    const QString pty = QString::fromLocal8Bit(::ttyname(slave));
    ::close(slave);
    args.replaceInStrings(QRegularExpression("^PTY$"), pty);
    QProcess p;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_STATE_HOME", m_dir.filePath("state")); // a spool for the records server
    p.setProcessEnvironment(environment);
    if (simArgs.isEmpty())
        p.start(kFlash, args + QStringList{m_image});
    else
        p.start(kSim, simArgs + QStringList{"--", kFlash} + args + QStringList{m_image});
    QVERIFY(p.waitForStarted());
    p.write(input);
    p.closeWriteChannel();
    if (stopSignals > 0) {
        QByteArray out;
        const QDeadlineTimer waiting(30000);
        while (!out.contains("\"state\":\"waiting\"") && !waiting.hasExpired() && p.waitForReadyRead(1000))
            out += p.readAllStandardOutput();
        QVERIFY2(out.contains("\"state\":\"waiting\""), out.constData());
        QFile arguments(QStringLiteral("/proc/%1/cmdline").arg(p.processId()));
        QVERIFY(arguments.open(QIODevice::ReadOnly));
        const QByteArray shown = arguments.readAll().replace('\0', ' ');
        QVERIFY2(!shown.contains(notShown.toUtf8()), shown.constData());
        for (int i = 0; i < stopSignals; ++i) {
            ::kill(pid_t(p.processId()), SIGTERM);
            QTest::qWait(50); // not at once: two pending signals are one
        }
    }
    const bool ended = p.state() == QProcess::NotRunning || p.waitForFinished(60000);
    ::close(master);
    if (!ended) {
        p.kill();
        p.waitForFinished();
    }
    QVERIFY2(ended, "the run did not end");
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 0, qPrintable(err));
    if (!said.isEmpty())
        QVERIFY2(err.count(said) == 1, qPrintable(err)); // once
    if (!notShown.isEmpty())
        QVERIFY2(!err.contains(notShown), qPrintable(err));
}

// The result hook: a script that writes its environment and stdin to a file
// per board, then sleeps and exits as the row says. Each board's hook ends
// before the slot takes its next board; what it did is a `hook` event and
// on the board's record, and never the board's outcome. stopSignals go to
// quillmar-flash while the first board's hook runs: the first lets it end
// by itself, a second ends it.
void tst_Loop::resultHook_data()
{
    QTest::addColumn<QString>("tty");
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("flashArgs");
    QTest::addColumn<QString>("hookBody"); // after it wrote its file; "missing": no hook there
    QTest::addColumn<int>("stopSignals");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome");    // each board's
    QTest::addColumn<QString>("status");     // each hook's
    QTest::addColumn<int>("boards");         // that ran
    QTest::addColumn<qint64>("firstNumber"); // -1: none
    const QStringList numbered{"--number-at", kNumberAt, "--number-first", "501"};
    QTest::newRow("passed boards") << "ttyACM150" << QStringList() << QStringList() << "echo 'label printed' >&2" << 0
                                   << 0 << "flashed"
                                   << "exit 0" << 2 << qint64(-1);
    QTest::newRow("failed boards") << "ttyACM151" << QStringList{"--wrong-crc"} << QStringList() << "exit 0" << 0 << 1
                                   << "crc_mismatch"
                                   << "exit 0" << 2 << qint64(-1);
    QTest::newRow("numbered boards") << "ttyACM152" << QStringList() << numbered << "exit 0" << 0 << 0 << "flashed"
                                     << "exit 0" << 2 << qint64(501);
    QTest::newRow("hook exits 3") << "ttyACM153" << QStringList() << QStringList()
                                  << "echo 'printer offline' >&2; exit 3" << 0 << 0 << "flashed"
                                  << "exit 3" << 2 << qint64(-1);
    QTest::newRow("past its limit") << "ttyACM154" << QStringList() << QStringList{"--on-result-timeout", "1"}
                                    << "sleep 30" << 0 << 0 << "flashed"
                                    << "timed out" << 2 << qint64(-1);
    QTest::newRow("past its limit, deaf to SIGTERM")
        << "ttyACM155" << QStringList() << QStringList{"--on-result-timeout", "1"} << "trap '' TERM; sleep 30" << 0 << 0
        << "flashed"
        << "timed out" << 2 << qint64(-1);
    QTest::newRow("missing") << "ttyACM156" << QStringList() << QStringList() << "missing" << 0 << 2 << QString()
                             << QString() << 0 << qint64(-1);
    QTest::newRow("a stop while it runs")
        << "ttyACM157" << QStringList() << QStringList() << "sleep 3" << 1 << 0 << "flashed"
        << "exit 0" << 1 << qint64(-1);
    QTest::newRow("two stops while it runs")
        << "ttyACM158" << QStringList() << QStringList() << "sleep 30" << 2 << 0 << "flashed"
        << "stopped" << 1 << qint64(-1);
}

namespace {

// A hook that writes its environment and its stdin to DIR/board.N, its
// parent's pid (the station's) to DIR/running.N, then runs `body`.
bool WriteHookScript(const QString &path, const QString &dir, const QString &body)
{
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return false;
    script.write(QStringLiteral("#!/bin/sh\n"
                                "out=\"%1/board.$QUILLMAR_BOARD\"\n"
                                "env | grep '^QUILLMAR_' | sort > \"$out.tmp\"\n"
                                "cat >> \"$out.tmp\"\n"
                                "mv \"$out.tmp\" \"$out\"\n"
                                "echo $PPID > \"%1/running.$QUILLMAR_BOARD\"\n"
                                "%2\n")
                     .arg(dir, body)
                     .toUtf8());
    script.close();
    return script.setPermissions(script.permissions() | QFile::ExeOwner);
}

// Once the first board's hook runs, `stops` stop signals to the station
// (the hook's parent), a moment apart.
bool StopWhileTheHookRuns(const QString &dir, int stops)
{
    QDeadlineTimer hookSeen(60000);
    const QString running = dir + "/running.1";
    while (!QFile::exists(running) && !hookSeen.hasExpired())
        QTest::qWait(50);
    QTest::qWait(100); // its pid written whole
    const pid_t flash = pid_t(FileContent(running).trimmed().toInt());
    if (flash <= 0)
        return false;
    for (int i = 0; i < stops; ++i) {
        ::kill(flash, SIGTERM);
        QTest::qWait(100); // not at once: two pending signals are one
    }
    return true;
}

// What every board's hook should have been told, besides the result itself.
struct HookExpected
{
    QString outcome;
    QString slot;
    qint64 firstNumber; // -1: boards not numbered
};

void HookWasGiven(const QString &dir, int board, const QJsonObject &result, const HookExpected &expected)
{
    const QString recordId = result.value("record").toString();
    const QString &outcome = expected.outcome;
    const QString &tty = expected.slot;
    const qint64 firstNumber = expected.firstNumber;
    // What the hook was given: the result's own line on stdin, and the
    // board in its environment.
    const QList<QByteArray> written = FileContent(QStringLiteral("%1/board.%2").arg(dir).arg(board)).split('\n');
    QMap<QString, QString> env;
    QJsonObject input;
    for (const QByteArray &line : written) {
        if (line.startsWith("QUILLMAR_"))
            env.insert(QString::fromUtf8(line.left(line.indexOf('='))),
                       QString::fromUtf8(line.mid(line.indexOf('=') + 1)));
        else if (line.startsWith('{'))
            input = QJsonDocument::fromJson(line).object();
    }
    QCOMPARE(input.value("event").toString(), QStringLiteral("result"));
    QCOMPARE(input.value("record").toString(), recordId);
    QCOMPARE(input.value("board").toInt(), board);
    QCOMPARE(env.value("QUILLMAR_OK"), outcome == u"flashed" ? QStringLiteral("1") : QStringLiteral("0"));
    QCOMPARE(env.value("QUILLMAR_OUTCOME"), outcome);
    QCOMPARE(env.value("QUILLMAR_DETAIL"), result.value("detail").toString());
    QCOMPARE(env.value("QUILLMAR_DETAIL").isEmpty(), outcome == u"flashed");
    QCOMPARE(env.value("QUILLMAR_BOARD"), QString::number(board));
    QCOMPARE(env.value("QUILLMAR_BOARD_ID"), QStringLiteral("B-%1").arg(board));
    QCOMPARE(env.value("QUILLMAR_SERIAL_NUMBER"),
             firstNumber < 0 ? QString() : QString::number(firstNumber + board - 1));
    QCOMPARE(env.value("QUILLMAR_SLOT"), tty);
    QCOMPARE(env.value("QUILLMAR_RECORD_ID"), recordId);
    QCOMPARE(env.value("QUILLMAR_IMAGE_SHA256").size(), 64);
}

} // namespace

void tst_Loop::resultHook()
{
    QFETCH(QString, tty);
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, flashArgs);
    QFETCH(QString, hookBody);
    QFETCH(int, stopSignals);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);
    QFETCH(QString, status);
    QFETCH(int, boards);
    QFETCH(qint64, firstNumber);
    const QString dir = m_dir.filePath(tty);
    QVERIFY(QDir().mkpath(dir));
    const QString hook = dir + "/hook.sh";
    if (hookBody != u"missing")
        QVERIFY(WriteHookScript(hook, dir, hookBody));
    const QString records = dir + "/records.sqlite";
    const QString image = firstNumber >= 0 ? numberedImage() : m_image;
    QProcess p;
    p.start(kSim,
            QStringList{"--tty", tty, "--app-board", "--boards", "2:0:300", "--erase-ms", "50", "--commit-ms", "50"}
                + simArgs
                + QStringList{"--", kFlash, "--loop", "--trigger", "stdin", "--pace", "reply", "--grace", "100",
                              "--json", "--records", records, "--on-result", hook}
                + flashArgs + QStringList{image});
    QVERIFY(p.waitForStarted());
    p.write("B-1\nB-2\n");
    p.closeWriteChannel();
    if (stopSignals > 0)
        QVERIFY(StopWhileTheHookRuns(dir, stopSignals));
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        QFAIL("the run did not end");
    }
    QList<QJsonObject> events;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            events << QJsonDocument::fromJson(line).object();
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(p.exitCode() == exitCode, qPrintable(err));
    if (hookBody == u"missing") {
        QVERIFY2(err.contains(QStringLiteral("the result hook %1 does not exist").arg(hook)), qPrintable(err));
        QVERIFY(WithEvent(events, "board").isEmpty());
        return;
    }

    const QList<QJsonObject> results = WithEvent(events, "result");
    const QList<QJsonObject> hooks = WithEvent(events, "hook");
    QCOMPARE(results.size(), boards);
    QCOMPARE(hooks.size(), boards);
    QMap<int, QString> recordIds;
    for (int board = 1; board <= boards; ++board) {
        const QJsonObject &result = results[board - 1];
        const QJsonObject &ran = hooks[board - 1];
        QCOMPARE(result.value("outcome").toString(), outcome);
        QCOMPARE(ran.value("board").toInt(), board);
        QCOMPARE(ran.value("status").toString(), status);
        const QString recordId = result.value("record").toString();
        QVERIFY(!recordId.isEmpty());
        recordIds[board] = recordId;
        if (status == u"exit 3")
            QCOMPARE(ran.value("stderr").toString(), QStringLiteral("printer offline"));
        if (status == u"timed out") {
            // SIGTERM at 1 s, or SIGKILL 2 s after it.
            const double seconds = ran.value("seconds").toDouble();
            QVERIFY2(seconds >= 0.9 && seconds < (hookBody.contains("trap") ? 8 : 6),
                     qPrintable(QString::number(seconds)));
        }

        HookWasGiven(dir, board, result, {outcome, tty, firstNumber});
        if (QTest::currentTestFailed())
            return;
    }
    // The slot waits for its hook: the second board comes after the first
    // board's hook has ended.
    if (boards == 2) {
        const auto at = [&events](const char *event, int board) {
            for (qsizetype i = 0; i < events.size(); ++i)
                if (events[i].value("event").toString() == QLatin1String(event)
                    && events[i].value("board").toInt() == board)
                    return i;
            return qsizetype(-1);
        };
        QVERIFY(at("hook", 1) >= 0 && at("hook", 1) < at("board", 2));
    }
    // On the record as well, each board's final attempt.
    QMap<QString, QString> recorded;
    for (const QJsonObject &o : History(records))
        recorded.insert(o.value("id").toString(), o.value("hook_status").toString());
    for (const QString &id : recordIds)
        QCOMPARE(recorded.value(id), status);
}

QTEST_GUILESS_MAIN(tst_Loop)
#include "tst_loop.moc"
