// quillmar-flash's summaries by what a line asks for, and its report page as
// a real browser renders it (headless Chromium), over a store the test makes:
// three stations, two operators, two days.
#include "flashrecord.h"
#include "recordslocation.h"
#include "recordsstore.h"
#include "reportpage.h"
#include "throwawaypostgres.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <memory>

#include <unistd.h>

using namespace quillmar;

namespace {

// QUILLMAR_FLASH must be defined by the build as a string literal, the program that Flash starts.
const QString kFlash = QStringLiteral(QUILLMAR_FLASH);

// A default Run has code -1, which matches neither the 0 nor the 2 the tests expect, so a program
// that never finished cannot pass for one that answered.
struct Run
{
    int code = -1;
    QString out;
    QString err;
};

// Runs the program once and waits for it, with QProcess collecting both output channels meanwhile,
// so a long answer on one of them cannot block the child. TZ is set for the child alone, so local
// days depend on the tz argument and not on the host's clock.
Run Flash(const QStringList &arguments, const QString &tz = QStringLiteral("UTC"))
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), tz);
    // A value inherited from whoever runs the tests must not reach the child; what it works on is
    // then given by its arguments.
    env.remove(QStringLiteral("QUILLMAR_RECORDS"));
    p.setProcessEnvironment(env);
    p.start(kFlash, arguments);
    // A program that cannot be started ends here as well as one that takes over a minute.
    // Returning destroys p, which kills a child still running.
    if (!p.waitForFinished(60000))
        return {};
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// The figures of one grouped row, keys first: "2026-12-14 st-a 2/2/1"
// (boards, passed, first-pass).
QString Figures(const QJsonObject &row, const QStringList &keys)
{
    QStringList parts;
    // The detour through QVariant turns a JSON number into text too, where QJsonValue::toString
    // would give an empty string. A key the row lacks leaves an empty part, and a missing figure
    // counts as 0, so either shows up as a difference in the comparison.
    for (const QString &key : keys)
        parts << row.value(key).toVariant().toString();
    // The arg calls bind to the literal alone, so a percent sign in a key's value is not taken for
    // a place marker.
    return parts.join(u' ')
         + QStringLiteral(" %1/%2/%3")
               .arg(row.value(QStringLiteral("boards")).toInt())
               .arg(row.value(QStringLiteral("passed")).toInt())
               .arg(row.value(QStringLiteral("first_pass")).toInt());
}

// Gives the path of the first name found on PATH, or an empty string when there is none, on which
// reportInBrowser skips itself.
QString Chromium()
{
    for (const QString &name : {QStringLiteral("chromium"), QStringLiteral("chromium-browser")}) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty())
            return found;
    }
    return {};
}

} // namespace

// Qt Test calls initTestCase first and runs no other test if it fails. The records it writes are
// then only read: the two clock tests make databases of their own, because one more record in the
// shared one would change the figures that summaryGroupedBy and reportInBrowser expect.
class tst_Report : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void summaryGroupedBy_data();
    void summaryGroupedBy();
    void localDaysAcrossAClockChange();
    void localDaysOverMonths();
    void reportRefusals_data();
    void reportRefusals();
    void reportInBrowser();
    void pageEscapesOutsideText();

private:
    // Chromium's answer to one page; its profile in a folder of its own.
    QString browse(const QString &page, const QStringList &what);
    // Holds the databases, the page and the screenshot, and is removed with the test object.
    // Members go in reverse order, so m_server is destroyed before this folder.
    QTemporaryDir m_dir;
    QString m_records;
    // The same records on a server, where there is one to start.
    std::unique_ptr<ThrowawayPostgres> m_server;
    // Filled by initTestCase with one entry or two; summaryGroupedBy runs its JSON check once for
    // each.
    QStringList m_stores; // --records values: the file, the server
};

void tst_Report::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_records = m_dir.filePath(QStringLiteral("records.sqlite"));
    m_stores << m_records;
    RecordsLocation file;
    file.kind = RecordsLocation::Kind::Sqlite;
    file.path = m_records;
    QList<RecordsLocation> locations{file};
    // Kept in a member rather than a local because the summary tests connect to its URI long after
    // this function has returned.
    m_server = std::make_unique<ThrowawayPostgres>();
    QString error;
    // Without a running server the list keeps its one SQLite entry, and the grouping tests still
    // run on that.
    if (m_server->isRunning()) {
        const auto server = ParseRecordsLocation(m_server->uri(), &error);
        QVERIFY2(server, qPrintable(error));
        locations << *server;
        m_stores << m_server->uri();
    }
    // One store for each location, matched by index: 0 is the file, 1 the server. A third location
    // would need a larger array.
    RecordsStore stores[2];
    for (qsizetype i = 0; i < locations.size(); ++i)
        QVERIFY2(stores[i].open(locations[i], &error), qPrintable(error));
    // station/slot/operator/started (UTC)/board id/outcome/detail; a board
    // seen before is its next attempt. 23:30 UTC on the 15th is the 16th in
    // Tokyo.
    const QStringList attempts = {
        "st-a/slot-1/anna/2026-12-14T08:00:00Z/B1/flashed/",
        "st-a/slot-2/anna/2026-12-14T08:01:00Z/B2/boot_timeout/no boot loader within 5 s",
        "st-a/slot-2/anna/2026-12-14T08:03:00Z/B2/flashed/",
        "st-b/slot-1/boris/2026-12-14T09:00:00Z/B3/crc_mismatch/the device's CRC 1234 is not the image's ABCD",
        "st-c/slot-1/boris/2026-12-15T10:00:00Z/B4/flashed/",
        "st-a/slot-1/boris/2026-12-15T23:30:00Z/B5/flashed/",
        "st-b/slot-2/anna/2026-12-15T12:00:00Z/B6/boot_timeout/no boot loader within 5 s",
    };
    // Counts the attempts of each board so far. B2 comes twice and gets attempts 1 and 2, so it
    // ends as passed but not as first-pass, which is what sets the second and third figures apart
    // in the expected rows.
    QHash<QString, int> tries;
    const QList<UpdateOutcome> outcomes = AllOutcomes();
    for (const QString &line : attempts) {
        // The slash separates the fields, so none of them may contain one. Empty parts are kept,
        // which is why f[6] exists even for a line that ends in a slash.
        const QStringList f = line.split(u'/');
        FlashRecord r = NewFlashRecord();
        r.station = f[0];
        r.slot = f[1];
        r.slotLabel = f[1].toUpper();
        r.port = QStringLiteral("ttyACM0");
        r.operatorName = f[2];
        r.started = QDateTime::fromString(f[3], Qt::ISODate);
        r.boardId = f[4];
        r.boardNumber = 1;
        r.attempt = ++tries[f[4]];
        r.imagePath = QStringLiteral("/srv/images/app.hex");
        r.imageSize = 5;
        r.imageCrc = 0xBEEF;
        r.imageSha256 = Sha256Hex("image");
        r.startAddress = 0x0800C800;
        r.format = QStringLiteral("hex");
        r.pace = QStringLiteral("reply");
        r.toolVersion = QStringLiteral("0.1.0");
        // Looks the outcome up by its word, so the table above stays readable. A mistyped word
        // gives the end iterator, which the next check stops before it is dereferenced.
        const auto outcome = std::ranges::find_if(outcomes, [&](UpdateOutcome o) { return OutcomeWord(o) == f[5]; });
        QVERIFY(outcome != outcomes.end());
        // The duration grows with the number of different boards seen: 40 s for B1, 50 s for both
        // attempts of B2, 90 s for B6. None of the expected figures depends on it.
        FinishFlashRecord(r, *outcome, r.started.addSecs(30 + 10 * tries.size()));
        // Set after FinishFlashRecord, so the stored detail is the table's text whatever that call
        // does with the field.
        r.detail = f[6];
        // The same record goes to each store, since one list of expected rows has to hold for all
        // of them.
        for (qsizetype i = 0; i < locations.size(); ++i)
            QVERIFY2(stores[i].write(r, &error), qPrintable(error));
    }
}

// Each row of --summary --json as its keys and figures, in the order printed.
void tst_Report::summaryGroupedBy_data()
{
    // The keys column names the JSON fields to read, which are not always the words given to --by:
    // image stands for four fields. Rows are compared in order, with days newest first and
    // stations, slots and operators ascending.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("tz");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("day, station") << QStringList{"--by", "day,station"} << "UTC" << QStringList{"day", "station"}
                                  << QStringList{"2026-12-15 st-a 1/1/1", "2026-12-15 st-b 1/0/0",
                                                 "2026-12-15 st-c 1/1/1", "2026-12-14 st-a 2/2/1",
                                                 "2026-12-14 st-b 1/0/0"};
    // The order given is the order of grouping.
    QTest::newRow("station, day") << QStringList{"--by", "station,day"} << "UTC" << QStringList{"station", "day"}
                                  << QStringList{"st-a 2026-12-15 1/1/1", "st-a 2026-12-14 2/2/1",
                                                 "st-b 2026-12-15 1/0/0", "st-b 2026-12-14 1/0/0",
                                                 "st-c 2026-12-15 1/1/1"};
    // Anna has B1, B2 and B6: B6 failed and B2 needed a second attempt, hence 3/2/1. Boris has B3,
    // B4 and B5, of which only B3 failed, hence 3/2/2.
    QTest::newRow("operator") << QStringList{"--by", "operator"} << "UTC" << QStringList{"operator"}
                              << QStringList{"anna 3/2/1", "boris 3/2/2"};
    QTest::newRow("station, slot") << QStringList{"--by", "station,slot"} << "UTC" << QStringList{"station", "slot"}
                                   << QStringList{"st-a slot-1 2/2/2", "st-a slot-2 1/1/0", "st-b slot-1 1/0/0",
                                                  "st-b slot-2 1/0/0", "st-c slot-1 1/1/1"};
    // An image is its bytes at its address, shown by its latest path and its CRC.
    const QStringList image{"image_path", "image_sha256", "start_address", "image_crc"};
    // The JSON gives address and CRC in decimal: 134268928 is 0x0800C800 and 48879 is 0xBEEF, as
    // initTestCase wrote them. Changing either there means changing it here.
    const QString app = QStringLiteral("/srv/images/app.hex %1 134268928 48879").arg(Sha256Hex("image"));
    QTest::newRow("image") << QStringList{"--by", "image"} << "UTC" << image << QStringList{app + " 6/4/3"};
    // No --by at all, so the keys expected here are the program's own default.
    QTest::newRow("default: day and image")
        << QStringList{} << "UTC" << QStringList{"day"} + image
        << QStringList{"2026-12-15 " + app + " 3/2/2", "2026-12-14 " + app + " 3/2/1"};
    // Days on the local clock: Tokyo is 9 hours ahead, and --since and
    // --until dates are local days too.
    QTest::newRow("local days") << QStringList{"--by", "day", "--local-time"} << "Asia/Tokyo" << QStringList{"day"}
                                << QStringList{"2026-12-16 1/1/1", "2026-12-15 2/1/1", "2026-12-14 3/2/1"};
    // The child's zone is Tokyo but --local-time is not given, so B5, started at 23:30 UTC, stays
    // on the 15th.
    QTest::newRow("UTC days, elsewhere") << QStringList{"--by", "day"} << "Asia/Tokyo" << QStringList{"day"}
                                         << QStringList{"2026-12-15 3/2/2", "2026-12-14 3/2/1"};
    // The 15th ends in Tokyo at 15:00 UTC. B6 at 12:00 UTC is still inside and B5 at 23:30 UTC is
    // out, so the 16th has no row.
    QTest::newRow("local days, until") << QStringList{"--by", "day", "--local-time", "--until", "2026-12-15"}
                                       << "Asia/Tokyo" << QStringList{"day"}
                                       << QStringList{"2026-12-15 2/1/1", "2026-12-14 3/2/1"};
    // The local 15th starts at 15:00 UTC on the 14th, after all the attempts of the 14th, and that
    // leaves B4 and B6.
    QTest::newRow("one local day") << QStringList{"--by",       "day",     "--local-time", "--since",
                                                  "2026-12-15", "--until", "2026-12-15"}
                                   << "Asia/Tokyo" << QStringList{"day"} << QStringList{"2026-12-15 2/1/1"};
    QTest::newRow("until a date: to its end") << QStringList{"--by", "station", "--until", "2026-12-14"} << "UTC"
                                              << QStringList{"station"} << QStringList{"st-a 2/2/1", "st-b 1/0/0"};
    // The limit is exactly the start of B2's second attempt, which is therefore left out. B2
    // counts as a board that has not passed, giving 2/1/1, and st-b, which starts at 09:00, has no
    // row.
    QTest::newRow("until a time: before it") << QStringList{"--by", "station", "--until", "2026-12-14T08:03:00Z"}
                                             << "UTC" << QStringList{"station"} << QStringList{"st-a 2/1/1"};
    QTest::newRow("since and until") << QStringList{"--by", "day", "--since", "2026-12-15", "--until", "2026-12-15"}
                                     << "UTC" << QStringList{"day"} << QStringList{"2026-12-15 3/2/2"};
    QTest::newRow("stations") << QStringList{"--by", "station", "--station", "st-a,st-c"} << "UTC"
                              << QStringList{"station"} << QStringList{"st-a 3/3/2", "st-c 1/1/1"};
    // An empty period is not an error: the program still exits with 0, prints no JSON row, and its
    // CSV is the header alone.
    QTest::newRow("nothing in the period")
        << QStringList{"--by", "day", "--since", "2027-01-01"} << "UTC" << QStringList{"day"} << QStringList{};
}

void tst_Report::summaryGroupedBy()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, tz);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, rows);

    // SQLite and PostgreSQL group alike.
    for (const QString &store : m_stores) {
        const Run json = Flash(QStringList{"--records", store, "--summary", "--json"} + arguments, tz);
        QVERIFY2(json.code == 0, qPrintable(json.err));
        // The JSON output is one object to a line, not an array, so each line is parsed by itself.
        QStringList got;
        for (const QString &line : json.out.split(u'\n', Qt::SkipEmptyParts))
            got << Figures(QJsonDocument::fromJson(line.toUtf8()).object(), keys);
        QCOMPARE(got, rows);
    }

    // CSV names the same keys in its header, in the same order.
    const Run csv = Flash(QStringList{"--records", m_records, "--summary", "--csv"} + arguments, tz);
    QVERIFY2(csv.code == 0, qPrintable(csv.err));
    const QStringList lines = csv.out.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // Takes as many leading columns as there are keys: for day and station, sections 0 to 1 of the
    // header. The figures follow them and are not compared here.
    QCOMPARE(lines.first().section(u',', 0, int(keys.size()) - 1), keys.join(u','));
    // One line more than the rows, for the header. The empty piece after the last line break is
    // dropped by the split.
    QCOMPARE(lines.size(), rows.size() + 1);
    // The text form says which clock its days are on.
    const Run text = Flash(QStringList{"--records", m_records, "--summary"} + arguments, tz);
    QVERIFY2(text.code == 0, qPrintable(text.err));
    // Asks the expected keys and not the arguments, so the default grouping is covered too, where
    // no argument says day. The heading has to be there even when the period holds no records.
    if (keys.contains(u"day"))
        QVERIFY2(text.out.contains(arguments.contains(u"--local-time") ? u"DAY (local)" : u"DAY (UTC)"),
                 qPrintable(text.out));
}

// Berlin's 29 March 2026 has 23 hours (CET to CEST at 02:00): half past
// midnight on either side of it is 23:30 UTC the day before and 22:30 UTC
// the same day. A fixed offset would put the second on the 29th.
void tst_Report::localDaysAcrossAClockChange()
{
    const QString path = m_dir.filePath(QStringLiteral("clockchange.sqlite"));
    {
        // The inner block ends the store's life before the program is started on the same file.
        RecordsLocation location;
        location.kind = RecordsLocation::Kind::Sqlite;
        location.path = path;
        RecordsStore store;
        QString error;
        QVERIFY2(store.open(location, &error), qPrintable(error));
        // On Berlin's clock these are 00:30 on the 29th (UTC+1), 23:59 on the 29th and 00:30 on
        // the 30th (both UTC+2). With UTC+1 throughout, the last would be 23:30 on the 29th, and
        // that day would count three boards instead of two.
        for (const char *started : {"2026-03-28T23:30:00Z", "2026-03-29T21:59:00Z", "2026-03-29T22:30:00Z"}) {
            FlashRecord r = NewFlashRecord();
            r.started = QDateTime::fromString(QString::fromLatin1(started), Qt::ISODate);
            // A different id for each record makes three boards of one attempt each, so all three
            // figures of a day are equal.
            r.boardId = QString::fromLatin1(started);
            FinishFlashRecord(r, UpdateOutcome::Flashed, r.started.addSecs(20));
            QVERIFY2(store.write(r, &error), qPrintable(error));
        }
    }
    const Run run = Flash({"--records", path, "--summary", "--by", "day", "--local-time", "--json"},
                          QStringLiteral("Europe/Berlin"));
    QVERIFY2(run.code == 0, qPrintable(run.err));
    QStringList days;
    for (const QString &line : run.out.split(u'\n', Qt::SkipEmptyParts))
        days << Figures(QJsonDocument::fromJson(line.toUtf8()).object(), {"day"});
    QCOMPARE(days, QStringList({"2026-03-30 1/1/1", "2026-03-29 2/2/2"}));
}

// Over two months and Berlin's October clock change, each record counts on
// its own local date as Qt gives it, for every day of the span.
void tst_Report::localDaysOverMonths()
{
    const QString path = m_dir.filePath(QStringLiteral("months.sqlite"));
    const QTimeZone berlin("Europe/Berlin");
    // Records by Berlin date, counted with Qt's time zone data as the measure for the program's
    // own grouping. The zone here and the TZ given to Flash below must stay the same.
    QMap<QString, int> expected;
    {
        RecordsLocation location;
        location.kind = RecordsLocation::Kind::Sqlite;
        location.path = path;
        RecordsStore store;
        QString error;
        QVERIFY2(store.open(location, &error), qPrintable(error));
        // 21:50 UTC is 23:50 in Berlin, ten minutes before midnight. The next record is already on
        // the 21st, so the first day counts just one.
        const QDateTime first(QDate(2026, 9, 20), QTime(21, 50), QTimeZone::utc());
        // Every 5 h 7 min: each hour of the day is hit, midnight's sides too.
        for (QDateTime at = first; at < first.addDays(60); at = at.addSecs(5 * 3600 + 7 * 60)) {
            FlashRecord r = NewFlashRecord();
            r.started = at;
            r.boardId = RecordTimeText(at);
            FinishFlashRecord(r, UpdateOutcome::Flashed, at.addSecs(20));
            QVERIFY2(store.write(r, &error), qPrintable(error));
            ++expected[at.toTimeZone(berlin).date().toString(Qt::ISODate)];
        }
    }
    const Run run = Flash({"--records", path, "--summary", "--by", "day", "--local-time", "--json"},
                          QStringLiteral("Europe/Berlin"));
    QVERIFY2(run.code == 0, qPrintable(run.err));
    QStringList days;
    for (const QString &line : run.out.split(u'\n', Qt::SkipEmptyParts))
        days << Figures(QJsonDocument::fromJson(line.toUtf8()).object(), {"day"});
    QStringList wanted;
    // The map runs through its ISO dates from oldest to newest, and prepending turns that into the
    // newest-first order of the output. One arg call fills all three %2, as each record is a board
    // that passed at once.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        wanted.prepend(QStringLiteral("%1 %2/%2/%2").arg(it.key()).arg(it.value()));
    QCOMPARE(days, wanted);
}

// The expected texts are the program's wording, so a changed message has to be changed here too.
// For a bad --by the message quotes the whole list, not just the key at fault.
void tst_Report::reportRefusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("unknown key") << QStringList{"--summary", "--by", "day,shift"}
                                 << "--by takes a comma list of day, station, slot, operator or image, each once, not "
                                    "'day,shift'";
    QTest::newRow("key twice") << QStringList{"--summary", "--by", "day,day"}
                               << "--by takes a comma list of day, station, slot, operator or image, each once, not "
                                  "'day,day'";
    QTest::newRow("--by without --summary") << QStringList{"--history", "--by", "day"} << "--by goes with --summary";
    QTest::newRow("--local-time with --history")
        << QStringList{"--history", "--local-time"} << "--local-time goes with --summary or --report";
    QTest::newRow("report as JSON") << QStringList{"--report", "r.html", "--json"}
                                    << "--report writes a page, not JSON";
    QTest::newRow("report and summary") << QStringList{"--report", "r.html", "--summary"}
                                        << "--summary and --report are two reports: give one of them";
    QTest::newRow("bad --until") << QStringList{"--summary", "--until", "tomorrow"}
                                 << "--until takes a date (YYYY-MM-DD) or an ISO 8601 time, not 'tomorrow'";
}

void tst_Report::reportRefusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, refusal);

    // The store named is the good one from initTestCase, so the refusal can only be about the
    // other arguments. Code 2 also differs from the -1 of a program that did not finish.
    const Run run = Flash(QStringList{"--records", m_records} + arguments);
    QCOMPARE(run.code, 2);
    QVERIFY2(run.err.contains(refusal), qPrintable(run.err));
}

QString tst_Report::browse(const QString &page, const QStringList &what)
{
    // A new profile for each call, so one run leaves nothing for the next. It is declared before
    // the process and so removed after it.
    QTemporaryDir profile;
    QStringList arguments = {QStringLiteral("--headless"),
                             QStringLiteral("--disable-gpu"),
                             QStringLiteral("--no-first-run"),
                             QStringLiteral("--disable-background-networking"),
                             QStringLiteral("--disable-component-update"),
                             QStringLiteral("--disable-sync"),
                             QStringLiteral("--user-data-dir=") + profile.path()};
    // Chromium's sandbox cannot run as root, where CI runs.
    if (::geteuid() == 0)
        arguments << QStringLiteral("--no-sandbox");
    arguments << what << QUrl::fromLocalFile(page).toString();
    QProcess p;
    // Anything the browser writes to a relative path lands in the test's own folder.
    p.setWorkingDirectory(m_dir.path());
    p.start(Chromium(), arguments);
    // After two minutes the browser is killed and waited for, so that it is gone before its
    // profile is removed. The empty answer then fails the caller's check for the drawing, or the
    // screenshot is not there to open.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The page as the browser built it: each bar of the yield chart carries the
// figures of its --summary --by day,station row, and nothing is fetched.
void tst_Report::reportInBrowser()
{
    if (Chromium().isEmpty())
        QSKIP("chromium not found (Debian: chromium)");
    const QString page = m_dir.filePath(QStringLiteral("report.html"));
    const Run report = Flash({"--records", m_records, "--report", page});
    QVERIFY2(report.code == 0, qPrintable(report.err));
    QFile file(page);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(file.readAll());
    // These four checks read the file as written, before a browser has touched it. They are strict
    // on purpose: no web address even in text, and no src or href whatever its value. Inline SVG
    // in an HTML page needs no namespace address, so the charts can do without one.
    QVERIFY(!html.contains(u"http", Qt::CaseInsensitive));
    QVERIFY(!html.contains(QRegularExpression(QStringLiteral("\\b(src|href)\\s*="))));
    QVERIFY(!html.contains(u"url("));
    QVERIFY(!html.contains(u"<script"));

    const QString dom = browse(page, {QStringLiteral("--dump-dom")});
    QVERIFY2(dom.contains(u"</svg>"), qPrintable(dom.left(2000)));
    // The line's bars are --summary --by day's rows, each station's those
    // of --by day,station.
    for (const auto &[chart, by] : {std::pair{"yield-day", "day"}, std::pair{"yield", "day,station"}}) {
        const QStringList keys = QString::fromLatin1(by).split(u',');
        const Run json = Flash({"--records", m_records, "--summary", "--by", by, "--json"});
        QVERIFY2(json.code == 0, qPrintable(json.err));
        QStringList expected;
        for (const QString &line : json.out.split(u'\n', Qt::SkipEmptyParts)) {
            const QJsonObject row = QJsonDocument::fromJson(line.toUtf8()).object();
            // Both yields are rounded to four decimals because the page's attributes carry them as
            // text in that form, and the comparison is between strings.
            expected << Figures(row, keys)
                            + QStringLiteral(" %1 %2")
                                  .arg(row.value(QStringLiteral("yield")).toDouble(), 0, 'f', 4)
                                  .arg(row.value(QStringLiteral("first_pass_yield")).toDouble(), 0, 'f', 4);
        }
        // Two days, or five pairs of day and station. Without this, an empty summary and a page
        // without bars would agree.
        QCOMPARE(expected.size(), keys.size() == 1 ? 2 : 5);
        // Relies on class and data-chart being the first attributes, in that order. The closing
        // quote after the name keeps the yield chart from matching the bars of yield-day.
        const QRegularExpression bar(QStringLiteral("<g class=\"bar\" data-chart=\"%1\"([^>]*)>").arg(chart));
        const auto attribute = [](const QString &attributes, const QString &name) {
            // The name has to follow " data-" directly, so asking for yield does not find
            // data-first-pass-yield. A missing attribute gives an empty string and so a mismatch.
            const QRegularExpression value(QStringLiteral(" data-%1=\"([^\"]*)\"").arg(name));
            return value.match(attributes).captured(1);
        };
        QStringList bars;
        for (const QRegularExpressionMatch &m : bar.globalMatch(dom)) {
            const QString a = m.captured(1);
            QStringList figures;
            for (const QString &key : keys)
                figures << attribute(a, key);
            bars << figures.join(u' ')
                        + QStringLiteral(" %1/%2/%3 %4 %5")
                              .arg(attribute(a, "boards"), attribute(a, "passed"), attribute(a, "first-pass"),
                                   attribute(a, "yield"), attribute(a, "first-pass-yield"));
        }
        // Bars may be drawn in another order than the summary prints its rows, so both sides are
        // sorted. A missing or doubled bar still shows.
        expected.sort();
        bars.sort();
        QCOMPARE(bars, expected);
    }
    // The causes in order of frequency: the boot time-out twice, then the CRC.
    static const QRegularExpression cause(
        QStringLiteral("data-chart=\"causes\" data-outcome=\"([^\"]*)\" data-cause=\"[^\"]*\" data-count=\"(\\d+)\""));
    // Not sorted, since the order is part of what is tested. Attempts are counted here, not
    // boards: B2's first try is one of the two time-outs although B2 passed later.
    QStringList causes;
    for (const QRegularExpressionMatch &m : cause.globalMatch(dom))
        causes << m.captured(1) + u'=' + m.captured(2);
    QCOMPARE(causes, QStringList({"boot_timeout=2", "crc_mismatch=1"}));
    QVERIFY(dom.contains(u"st-a, st-b, st-c"));

    // It draws: a screenshot of the page is an image of its own size.
    const QString shot = m_dir.filePath(QStringLiteral("report.png"));
    // The answer is not looked at: if no screenshot was made, opening the file below fails.
    browse(page, {QStringLiteral("--screenshot=") + shot, QStringLiteral("--window-size=1200,1600"),
                  QStringLiteral("--hide-scrollbars")});
    QFile png(shot);
    QVERIFY(png.open(QIODevice::ReadOnly));
    // These eight bytes are the signature that opens every PNG file.
    QVERIFY(png.read(8) == QByteArray("\x89PNG\r\n\x1a\n", 8));
    // docs/make-report-screenshot.sh keeps it for README.
    if (const QString keep = qEnvironmentVariable("QUILLMAR_REPORT_SCREENSHOT"); !keep.isEmpty()) {
        // QFile::copy does not overwrite, so an earlier screenshot has to go first. There may be
        // none, which is why the result of the removal is not checked.
        QFile::remove(keep);
        QVERIFY(QFile::copy(shot, keep));
    }
}

// A station, slot, path or cause comes from outside (a host name, a scanned
// label, a file name, a device's answer): on the page it is text, never
// markup, in an element's content and in an attribute alike.
void tst_Report::pageEscapesOutsideText()
{
    // The leading quote and bracket would end an attribute and its tag, the two elements would run
    // a script each in its own way, and the final entity shows whether text that already looks
    // escaped is escaped once more.
    const QString hostile = QStringLiteral("\"><script>alert(1)</script><img src=x onerror=alert(2)>&amp;");
    ReportFacts facts;
    facts.made = QDateTime::currentDateTimeUtc();
    // The facts are filled by hand and given straight to ReportHtml, so no store or browser is
    // needed. The hostile text goes into each outside field of a row, an attempt and the filter,
    // to reach the different places where the page prints them.
    SummaryRow row;
    row.day = QStringLiteral("2026-12-15");
    row.station = hostile;
    row.slot = hostile;
    row.boards = 1;
    facts.byDayStation << row;
    facts.byStationSlot << row;
    AttemptFacts attempt;
    attempt.station = hostile;
    attempt.slot = hostile;
    attempt.slotLabel = hostile;
    attempt.started = QDateTime(QDate(2026, 12, 15), QTime(8, 0), QTimeZone::utc());
    attempt.outcome = QStringLiteral("boot_timeout");
    attempt.detail = hostile;
    attempt.imagePath = hostile;
    attempt.imageSha256 = hostile;
    facts.attempts << attempt;
    facts.filter.stations << hostile;
    const QString page = QString::fromUtf8(ReportHtml(facts));
    // The page has no script of its own, as reportInBrowser checks, so one found here could only
    // come from the facts.
    QVERIFY(!page.contains(u"<script", Qt::CaseInsensitive));
    QVERIFY(!page.contains(u"<img", Qt::CaseInsensitive));
    // The absence of tags would also hold if the text were dropped; this shows that it is there,
    // in escaped form.
    QVERIFY(page.contains(u"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
    // The ampersand of the given &amp; must itself become &amp;, or the reader would see a bare
    // ampersand instead of the text that was recorded.
    QVERIFY(page.contains(u"&amp;amp;"));
}

// A core application is enough, as the browser is a separate headless process, so the test runs
// without a display.
QTEST_GUILESS_MAIN(tst_Report)
#include "tst_report.moc"
