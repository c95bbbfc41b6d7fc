// The station window offscreen, inside a simulated adapter whose one board
// stays in its boot loader: its refusals before a run, a run's tiles as the
// station reports them, and closing while an update runs.
#include "elffixture.h"
#include "recordswording.h"
#include "silentsocket.h"
#include "flashrecord.h"
#include "historydialog.h"
#include "language.h"
#include "recordslocation.h"
#include "recordsstore.h"
#include "updatesteps.h"
#include "slottile.h"
#include "stationprofile.h"
#include "stationwindow.h"
#include "throwawaypostgres.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QCryptographicHash>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QDesktopServices>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPalette>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTableView>
#include <QTimer>

using namespace quillmar;

// Takes the place of the desktop's browser: the URLs the window opens.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;
    Q_INVOKABLE void open(const QUrl &url) { opened << url; }
};

class tst_StationWindow : public QObject
{
    Q_OBJECT

private slots:
    void recordsAskedForRefuseTheRun_data();
    void recordsAskedForRefuseTheRun();
    void startWaitsOnNoDatabase_data();
    void startWaitsOnNoDatabase();
    void closeWhileUpdating_data();
    void closeWhileUpdating();
    void tilesBeforeStart_data();
    void tilesBeforeStart();
    void verdictStays_data();
    void verdictStays();
    void speaksItsLanguage_data();
    void speaksItsLanguage();
    void pinnedImage();
    void elfProfile_data();
    void elfProfile();
    void scannerKeepsTheFocus();
    void failedBoard_data();
    void failedBoard();
    void lockedProfile_data();
    void lockedProfile();
    // Last: these start processes (a PostgreSQL server, the result hook), and
    // once one has, ThreadSanitizer checks nothing more here.
    void countsAreTheStationsOwn_data();
    void countsAreTheStationsOwn();
    void hookOnTheTile_data();
    void hookOnTheTile();
};

namespace {

QPushButton *Button(const QWidget &window, const QString &name)
{
    for (QPushButton *b : window.findChildren<QPushButton *>()) {
        if (b->accessibleName() == name)
            return b;
    }
    return nullptr;
}

QString LabelText(const QWidget &within, const QString &name)
{
    for (QLabel *label : within.findChildren<QLabel *>()) {
        if (label->accessibleName() == name)
            return label->text();
    }
    return QStringLiteral("(no label %1)").arg(name);
}

// Answers the next question box with the button of this text, and says what it asked.
void Answer(QWidget *context, const QString &button, QString *asked)
{
    QTimer::singleShot(0, context, [button, asked] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        *asked = box->text();
        for (QAbstractButton *b : box->buttons()) {
            if (b->text().remove(u'&') == button)
                b->click();
        }
    });
}

// Accepts each message box as it comes up, keeping the last one's text.
QTimer *AcceptBoxes(QString *said)
{
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [said] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            *said = box->text();
            box->accept();
        }
    });
    timer->start();
    return timer;
}

QByteArray WriteProfile(const QTemporaryDir &dir, const QByteArray &json)
{
    QFile image(dir.filePath("fw.bin"));
    // Four erased bytes at 0x800C864 keep the place of the board's number.
    const QByteArray content = QByteArray(300, '\x5a').replace(100, 4, QByteArray(4, '\xff'));
    if (!image.open(QIODevice::WriteOnly) || image.write(content) != 300)
        return {};
    image.close();
    QFile profile(dir.filePath("station.json"));
    if (!profile.open(QIODevice::WriteOnly) || profile.write(json) != json.size())
        return {};
    return dir.filePath("station.json").toUtf8();
}

} // namespace

// Records asked for that cannot be kept refuse the run, as quillmar-flash
// refuses the update, in the same words: an update off the record is what
// asking for them prevents. "BAD" stands for a store under a regular file,
// which no one can make.
void tst_StationWindow::recordsAskedForRefuseTheRun_data()
{
    QTest::addColumn<QString>("profileRecords"); // empty: none in the profile
    QTest::addColumn<QString>("environment");    // QUILLMAR_RECORDS; empty: unset
    QTest::newRow("the profile's") << QStringLiteral("BAD") << QString();
    QTest::newRow("QUILLMAR_RECORDS") << QString() << QStringLiteral("BAD");
}

void tst_StationWindow::recordsAskedForRefuseTheRun()
{
    QFETCH(QString, profileRecords);
    QFETCH(QString, environment);
    QTemporaryDir dir;
    QFile blocker(dir.filePath("a-file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QFile image(dir.filePath("fw.bin"));
    QVERIFY(image.open(QIODevice::WriteOnly) && image.write(QByteArray(300, '\x5a')) == 300);
    image.close();
    const QString bad = dir.filePath("a-file/records.sqlite");
    QByteArray json = R"({"image": "fw.bin")";
    if (!profileRecords.isEmpty())
        json += R"(, "records": ")" + bad.toUtf8() + '"';
    json += "}";
    QFile profile(dir.filePath("station.json"));
    QVERIFY(profile.open(QIODevice::WriteOnly) && profile.write(json) == json.size());
    profile.close();
    qputenv("XDG_STATE_HOME", dir.filePath("state").toUtf8());
    if (environment.isEmpty())
        qunsetenv("QUILLMAR_RECORDS");
    else
        qputenv("QUILLMAR_RECORDS", bad.toUtf8());

    StationWindow window;
    QString error;
    QVERIFY2(window.openProfile(profile.fileName(), &error), qPrintable(error));
    QString said;
    const QScopedPointer<QTimer> accepting(AcceptBoxes(&said));
    QPushButton *start = Button(window, QStringLiteral("Start"));
    QVERIFY(start && start->isEnabled());
    start->click();
    // The records open on the run's thread: the refusal comes after.
    QTRY_VERIFY_WITH_TIMEOUT(!said.isEmpty(), 10000);
    QTRY_VERIFY(start->isEnabled());
    qunsetenv("QUILLMAR_RECORDS");

    const QString prefix = QStringLiteral("cannot keep records at %1: ").arg(bad);
    const QString suffix = QStringLiteral("; nothing done (a profile with \"records\": \"\" updates without them)");
    QVERIFY2(said.startsWith(prefix) && said.endsWith(suffix), qPrintable(said));
    QCOMPARE(said, RecordsRefusal(bad, said.mid(prefix.size()).chopped(suffix.size()),
                                  QStringLiteral("a profile with \"records\": \"\" updates without them")));
    // No run: Start is there to press again, and nothing is running.
    QVERIFY(start->isEnabled());
    QCOMPARE(LabelText(window, QStringLiteral("Station")), QStringLiteral("Stopped"));
}

// A records server that takes the connection and never answers: Start hands
// the open to the run's thread and is back in the event loop at once, the
// tiles say the records are being opened, and the refusal comes as a message
// once the pool's server is given up on.
void tst_StationWindow::startWaitsOnNoDatabase_data()
{
    QTest::addColumn<bool>("stopped"); // Stop pressed during the open
    QTest::newRow("refused") << false;
    QTest::newRow("stopped") << true;
}

void tst_StationWindow::startWaitsOnNoDatabase()
{
    QFETCH(bool, stopped);
    QTemporaryDir dir;
    SilentSocket silent(dir.path());
    QVERIFY(silent.ok());
    QFile image(dir.filePath("fw.bin"));
    QVERIFY(image.open(QIODevice::WriteOnly) && image.write(QByteArray(300, '\xff')) == 300);
    image.close();
    const QByteArray json =
        R"({"image": "fw.bin", "number_at": "0x0800C810", "records": "postgresql://line@/flash?host=)"
        + dir.path().toUtf8() + R"("})";
    QFile profile(dir.filePath("station.json"));
    QVERIFY(profile.open(QIODevice::WriteOnly) && profile.write(json) == json.size());
    profile.close();
    qputenv("XDG_STATE_HOME", dir.filePath("state").toUtf8());
    qunsetenv("QUILLMAR_RECORDS");
    SpeakLanguage(Language::Source);

    StationWindow window;
    QString error;
    QVERIFY2(window.openProfile(profile.fileName(), &error), qPrintable(error));
    QString said;
    const QScopedPointer<QTimer> accepting(AcceptBoxes(&said));
    // The event loop's longest gap, from the click until the refusal.
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer tick;
    tick.setInterval(1);
    connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    tick.start();
    clock.start();
    Button(window, QStringLiteral("Start"))->click();
    longest = std::max(longest, clock.elapsed());
    last = clock.elapsed();
    QCOMPARE(LabelText(window, QStringLiteral("Station")), QStringLiteral("opening records…"));
    if (stopped) {
        // Called off well before the server's 3 s connect time-out, and
        // nothing to tell: the operator stopped it.
        Button(window, QStringLiteral("Stop"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(Button(window, QStringLiteral("Start"))->isEnabled(), 2500);
        QCOMPARE(LabelText(window, QStringLiteral("Station")), QStringLiteral("Stopped"));
        QVERIFY2(said.isEmpty(), qPrintable(said));
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!said.isEmpty(), 15000);
    tick.stop();
    QVERIFY2(said.startsWith(u"numbers unavailable"), qPrintable(said));
    QTRY_VERIFY(Button(window, QStringLiteral("Start"))->isEnabled());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    QVERIFY2(longest < 50, qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(longest)));
#endif
}

// Closing while a board is being updated asks first. "Wait for them" keeps
// the window until the update has ended, which then shows on the tile; Cancel
// changes nothing; "Stop them now" calls the update off and closes at once.
void tst_StationWindow::closeWhileUpdating_data()
{
    QTest::addColumn<QStringList>("answers"); // in turn, to each close
    QTest::newRow("wait for them") << QStringList{"Wait for them"};
    QTest::newRow("cancel, then stop them now") << QStringList{"Cancel", "Stop them now"};
}

void tst_StationWindow::closeWhileUpdating()
{
    QFETCH(QStringList, answers);
    QTemporaryDir dir;
    QFile image(dir.filePath("fw.bin"));
    // Four erased bytes at 0x800C864 keep the place of the board's number.
    const QByteArray content = QByteArray(300, '\x5a').replace(100, 4, QByteArray(4, '\xff'));
    QVERIFY(image.open(QIODevice::WriteOnly) && image.write(content) == 300);
    image.close();
    QFile profile(dir.filePath("station.json"));
    const QByteArray json = R"({"image": "fw.bin", "pace": "reply", "number_at": "0x0800C864"})";
    QVERIFY(profile.open(QIODevice::WriteOnly) && profile.write(json) == json.size());
    profile.close();
    qputenv("XDG_STATE_HOME", dir.filePath("state").toUtf8());
    qunsetenv("QUILLMAR_RECORDS");

    StationWindow window;
    QString error;
    QVERIFY2(window.openProfile(profile.fileName(), &error), qPrintable(error));
    window.show();
    QPushButton *start = Button(window, QStringLiteral("Start"));
    QPushButton *stop = Button(window, QStringLiteral("Stop"));
    if (!start || !stop)
        QFAIL("no Start or Stop button");
    QVERIFY(start->isEnabled() && !stop->isEnabled());
    start->click();
    QVERIFY(!start->isEnabled() && stop->isEnabled());
    // Running once the records are open, on the run's thread.
    QTRY_COMPARE(LabelText(window, QStringLiteral("Station")), QStringLiteral("Running"));

    // The slot's tile comes from the station's events.
    SlotTile *tile = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((tile = window.findChild<SlotTile *>()) && tile->state() == SlotState::Updating, 30000);
    // The profile numbers boards: the first from a new pool is 1, in sight to copy.
    QCOMPARE(LabelText(*tile, QStringLiteral("Board number")), QStringLiteral("No. 1"));

    for (const QString &answer : answers) {
        QString asked;
        Answer(&window, answer, &asked);
        window.close();
        QVERIFY2(asked.startsWith(QStringLiteral("Updates are running.")), qPrintable(asked));
        if (answer == u"Cancel") {
            QVERIFY(window.isVisible());
            QVERIFY(!start->isEnabled() && stop->isEnabled());
            QCOMPARE(tile->state(), SlotState::Updating);
        }
    }
    if (answers.last() == u"Wait for them") {
        QVERIFY(window.isVisible());
        QVERIFY(!stop->isEnabled());
        QCOMPARE(LabelText(window, QStringLiteral("Station")),
                 QStringLiteral("Closing once the updates running finish"));
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 60000);
        QCOMPARE(LabelText(*tile, QStringLiteral("Passed")), QStringLiteral("1"));
        QCOMPARE(LabelText(*tile, QStringLiteral("Failed")), QStringLiteral("0"));
        QCOMPARE(LabelText(window, QStringLiteral("Today")),
                 QStringLiteral("Today (local time), this image: boards 1, passed 1, failed 0, yield 100.0 %"));
        // The board's attempt is in today's history, read off the window's thread.
        // Report… then writes the page and hands it to the desktop's browser.
        QString status;
        QString reported;
        int rows = -1;
        UrlCatcher browser;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &browser, "open");
        const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });
        QTimer poll;
        connect(&poll, &QTimer::timeout, &window, [&] {
            auto *dialog = qobject_cast<HistoryDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            const QString now = LabelText(*dialog, QStringLiteral("History status"));
            if (now.startsWith(u"Reading") || now.startsWith(u"Writing"))
                return;
            if (status.isEmpty()) {
                status = now;
                rows = dialog->findChild<QTableView *>()->model()->rowCount();
                Button(*dialog, QStringLiteral("Report"))->click();
                return;
            }
            reported = now;
            dialog->reject();
        });
        poll.start(50);
        Button(window, QStringLiteral("History"))->click();
        QCOMPARE(status, QStringLiteral("Records today: 1"));
        QCOMPARE(rows, 1);
        QVERIFY2(reported.startsWith(u"Report written: "), qPrintable(reported));
        QCOMPARE(browser.opened.size(), 1);
        QFile page(browser.opened.first().toLocalFile());
        QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(page.fileName()));
        QCOMPARE(reported, QStringLiteral("Report written: ") + page.fileName());
        QVERIFY(page.readAll().contains("data-chart=\"yield\" data-day=\""));
    } else {
        QVERIFY(!window.isVisible());
    }
}

// Before Start a tile per slot says whether its adapter is there; an adapter
// the profile does not name is shown greyed and never becomes a slot; with
// no slot's adapter there, Start is refused saying so. The testbed has one
// adapter, ttyACM53.
void tst_StationWindow::tilesBeforeStart_data()
{
    QTest::addColumn<QByteArray>("named");  // the profile's "slots", empty: none
    QTest::addColumn<QStringList>("tiles"); // "title: state", in order
    QTest::addColumn<QString>("refusal");   // what Start says, empty: it starts
    QTest::newRow("no slots: every adapter") << QByteArray() << QStringList{"Slot usb-0:1: adapter ready"} << QString();
    QTest::newRow("one there, one missing")
        << QByteArray(R"([{"port": "ttyACM53", "label": "Left"}, {"port": "ttyACM54", "label": "Right"}])")
        << QStringList{"Left: adapter ready", "Right: no adapter"} << QString();
    QTest::newRow("by serial number") << QByteArray(R"([{"serial": "QUILLMAR-SIM-1", "label": "S"}])")
                                      << QStringList{"S: adapter ready"} << QString();
    QTest::newRow("only another's adapter")
        << QByteArray(R"([{"port": "ttyACM54", "label": "Right"}])")
        << QStringList{"Right: no adapter", "Slot usb-0:1: not in this profile"}
        << QStringLiteral("None of the profile's slots has its adapter plugged in: plug them in, then Start.");
}

void tst_StationWindow::tilesBeforeStart()
{
    QFETCH(QByteArray, named);
    QFETCH(QStringList, tiles);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QFile image(dir.filePath("fw.bin"));
    QVERIFY(image.open(QIODevice::WriteOnly) && image.write(QByteArray(300, '\x5a')) == 300);
    image.close();
    QByteArray json = R"({"image": "fw.bin", "records": "")";
    if (!named.isEmpty())
        json += R"(, "slots": )" + named;
    json += "}";
    QFile profile(dir.filePath("station.json"));
    QVERIFY(profile.open(QIODevice::WriteOnly) && profile.write(json) == json.size());
    profile.close();

    StationWindow window;
    QString error;
    QVERIFY2(window.openProfile(profile.fileName(), &error), qPrintable(error));
    const auto shown = [&window] {
        QStringList found;
        for (const SlotTile *tile : window.findChildren<SlotTile *>())
            found << QStringLiteral("%1: %2").arg(tile->title(), LabelText(*tile, QStringLiteral("State")));
        return found;
    };
    QTRY_COMPARE_WITH_TIMEOUT(shown(), tiles, 10000);
    for (const SlotTile *tile : window.findChildren<SlotTile *>())
        QCOMPARE(tile->isEnabled(), !LabelText(*tile, QStringLiteral("State")).endsWith(u"not in this profile"));
    if (refusal.isEmpty())
        return;
    QString said;
    Answer(&window, QStringLiteral("OK"), &said);
    Button(window, QStringLiteral("Start"))->click();
    QCOMPARE(said, refusal);
    QCOMPARE(LabelText(window, QStringLiteral("Station")), QStringLiteral("Stopped"));
}

// A board's verdict stays in sight, in its colour, while the board is taken
// out and the slot waits for the next one; the next board's update clears it.
void tst_StationWindow::verdictStays_data()
{
    QTest::addColumn<QString>("failure"); // empty: the board passes
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("passed")
        << QString()
        << QStringList{"waiting for a board",         "flashing",           "passed",  "passed: remove the board",
                       "passed: waiting for a board", "passed: no adapter", "flashing"};
    QTest::newRow("failed") << QStringLiteral("crc mismatch")
                            << QStringList{"waiting for a board",
                                           "flashing",
                                           "FAILED: crc mismatch",
                                           "FAILED: crc mismatch: remove the board",
                                           "FAILED: crc mismatch: waiting for a board",
                                           "FAILED: crc mismatch: no adapter",
                                           "flashing"};
}

void tst_StationWindow::verdictStays()
{
    QFETCH(QString, failure);
    QFETCH(QStringList, shown);
    SlotTile tile(QStringLiteral("ttyACM0"), QStringLiteral("A"), false);
    const QColor idle = tile.findChildren<QLabel *>().first()->palette().color(QPalette::Window);
    QStringList seen;
    QList<QColor> colours;
    const auto step = [&](SlotState state) {
        tile.setState(state);
        seen << LabelText(tile, QStringLiteral("State"));
        for (QLabel *label : tile.findChildren<QLabel *>()) {
            if (label->accessibleName() == u"State")
                colours << label->palette().color(QPalette::Window);
        }
    };
    step(SlotState::Waiting);
    tile.startBoardLog();
    step(SlotState::Updating);
    tile.setFailure(failure);
    step(failure.isEmpty() ? SlotState::Passed : SlotState::Failed);
    step(SlotState::RemoveBoard);
    step(SlotState::Waiting);
    step(SlotState::Unplugged);
    tile.startBoardLog();
    step(SlotState::Updating);
    QCOMPARE(seen, shown);
    // The verdict's colour from the verdict until the next update.
    QCOMPARE(colours[0], idle);
    for (qsizetype i = 3; i < 6; ++i)
        QCOMPARE(colours[i], colours[2]);
    QVERIFY(colours[6] != colours[2]);
}

// The window speaks the language chosen as it starts, and a run's log lines
// the same one: those are Russian at the source, the window English, so the
// source's (the C locale) is English throughout. A profile's language,
// opened in the window, outranks the environment from then on.
void tst_StationWindow::speaksItsLanguage_data()
{
    QTest::addColumn<QByteArrayList>("environment"); // NAME=value, on top of CTest's
    QTest::addColumn<QByteArray>("profileLanguage"); // empty: none
    QTest::addColumn<QString>("start");              // the button's text, then its accessible name
    QTest::addColumn<QString>("startName");
    QTest::addColumn<QString>("portClosed"); // a line of the board's log
    QTest::addColumn<QString>("verdict");    // the tile once the board has passed
    QTest::newRow("source: the C locale")
        << QByteArrayList{"LC_ALL=C.UTF-8"} << QByteArray() << QStringLiteral("&Start") << QStringLiteral("Start")
        << QStringLiteral("Port closed") << QStringLiteral("passed: remove the board");
    QTest::newRow("ru: QUILLMAR_LANGUAGE over the C locale")
        << QByteArrayList{"LC_ALL=C.UTF-8", "QUILLMAR_LANGUAGE=ru"} << QByteArray() << QStringLiteral("&Пуск")
        << QStringLiteral("Пуск") << QStringLiteral("Порт закрыт") << QStringLiteral("годна: снимите плату");
    QTest::newRow("ru: LANG") << QByteArrayList{"LC_ALL=", "LANG=ru_RU.UTF-8"} << QByteArray()
                              << QStringLiteral("&Пуск") << QStringLiteral("Пуск") << QStringLiteral("Порт закрыт")
                              << QStringLiteral("годна: снимите плату");
    QTest::newRow("en: QUILLMAR_LANGUAGE over a Russian LANG")
        << QByteArrayList{"LC_ALL=", "LANG=ru_RU.UTF-8", "QUILLMAR_LANGUAGE=en"} << QByteArray()
        << QStringLiteral("&Start") << QStringLiteral("Start") << QStringLiteral("Port closed")
        << QStringLiteral("passed: remove the board");
    QTest::newRow("en: the profile's, opened in the window")
        << QByteArrayList{"LC_ALL=C.UTF-8"} << QByteArray("en") << QStringLiteral("&Start") << QStringLiteral("Start")
        << QStringLiteral("Port closed") << QStringLiteral("passed: remove the board");
}

void tst_StationWindow::speaksItsLanguage()
{
    QFETCH(QByteArrayList, environment);
    QFETCH(QByteArray, profileLanguage);
    QFETCH(QString, start);
    QFETCH(QString, startName);
    QFETCH(QString, portClosed);
    QFETCH(QString, verdict);
    QList<std::pair<QByteArray, std::optional<QByteArray>>> before;
    for (const QByteArray &setting : environment) {
        const QByteArray name = setting.left(setting.indexOf('='));
        before.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        qputenv(name, setting.mid(name.size() + 1));
    }
    // The other tests read the source texts, whatever this one leaves.
    const auto restore = qScopeGuard([&before] {
        for (const auto &[name, value] : before) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
        SpeakLanguage(Language::Source);
    });
    SpeakLanguage(StationLanguage(ChooseLanguage(std::nullopt, ProcessEnvironment())));

    QTemporaryDir dir;
    QFile image(dir.filePath("fw.bin"));
    QVERIFY(image.open(QIODevice::WriteOnly) && image.write(QByteArray(300, '\x5a')) == 300);
    image.close();
    QFile profile(dir.filePath("station.json"));
    QByteArray json = R"({"image": "fw.bin", "pace": "reply", "records": "")";
    if (!profileLanguage.isEmpty())
        json += R"(, "language": ")" + profileLanguage + '"';
    json += "}";
    QVERIFY(profile.open(QIODevice::WriteOnly) && profile.write(json) == json.size());
    profile.close();

    StationWindow window;
    QString error;
    QVERIFY2(window.openProfile(profile.fileName(), &error), qPrintable(error));
    QPushButton *button = Button(window, startName);
    QVERIFY2(button, qPrintable(startName));
    QCOMPARE(button->text(), start);
    button->click();
    SlotTile *tile = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((tile = window.findChild<SlotTile *>()) && tile->state() == SlotState::RemoveBoard, 60000);
    QTRY_VERIFY2_WITH_TIMEOUT(tile->boardLog().contains(portClosed), qPrintable(tile->boardLog()), 5000);
    QCOMPARE(tile->findChildren<QLabel *>().first()->text(), verdict); // the state, whatever its name
    // History's log of a record quillmar-flash wrote in Russian, with the codes kept.
    FlashRecord written;
    written.log =
        RecordLogText({{.offsetMs = 0, .code = QStringLiteral("port_closed"), .text = QStringLiteral("Порт закрыт")}});
    QCOMPARE(LogInWindowLanguage(written), QStringLiteral("+0 ms\t") + portClosed + u'\n');
    // Nothing is updating now, so closing asks nothing.
    window.close();
}

// Save profile pins the image loaded when asked to; the profile then shows
// it pinned, and once the file holds other bytes it shows them as not the
// pinned image and Start refuses them, in quillmar-flash's words. Saving
// without pinning keeps the pin the profile had.
void tst_StationWindow::pinnedImage()
{
    SpeakLanguage(Language::Source);
    QTemporaryDir dir;
    const auto write = [&dir](const QString &name, const QByteArray &bytes) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    };
    const QByteArray released(300, '\x5a');
    const QString releasedSha =
        QString::fromLatin1(QCryptographicHash::hash(released, QCryptographicHash::Sha256).toHex());
    write("fw.bin", released);
    write("station.json", R"({"image": "fw.bin", "records": ""})");
    QString error;
    {
        StationWindow window;
        QVERIFY2(window.openProfile(dir.filePath("station.json"), &error), qPrintable(error));
        QVERIFY(!LabelText(window, QStringLiteral("Image details")).contains(u"pinned"));
        // Save profile, as an operator goes through it: the box is off until ticked.
        bool offByDefault = false;
        QTimer::singleShot(0, &window, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            for (QCheckBox *box : dialog->findChildren<QCheckBox *>()) {
                if (box->accessibleName() == u"Pin image") {
                    offByDefault = !box->isChecked() && box->isEnabled();
                    box->setChecked(true);
                }
            }
            dialog->selectFile(dir.filePath("pinned.json"));
            static_cast<QDialog *>(dialog)->accept(); // QFileDialog's accept, reached through QDialog's public one
        });
        const QList<QAction *> actions = window.findChildren<QAction *>();
        const auto save = std::find_if(actions.begin(), actions.end(),
                                       [](const QAction *a) { return a->text() == u"&Save profile…"; });
        QVERIFY(save != actions.end());
        (*save)->trigger();
        QVERIFY(offByDefault);
        QVERIFY2(LabelText(window, QStringLiteral("Image details")).endsWith(u", pinned"),
                 qPrintable(LabelText(window, QStringLiteral("Image details"))));
    }
    const auto saved = LoadStationProfile(dir.filePath("pinned.json"));
    QCOMPARE(std::get<StationProfile>(saved).imageSha256, std::optional(releasedSha));

    const QByteArray swapped(300, '\xa5');
    write("fw.bin", swapped);
    StationWindow window;
    QVERIFY2(window.openProfile(dir.filePath("pinned.json"), &error), qPrintable(error));
    const QString swappedSha =
        QString::fromLatin1(QCryptographicHash::hash(swapped, QCryptographicHash::Sha256).toHex());
    QCOMPARE(LabelText(window, QStringLiteral("Image details")),
             QStringLiteral("fw.bin, 300 bytes, CRC-16 %1, SHA-256 %2…, not the pinned %3…")
                 .arg(LabelText(window, QStringLiteral("Image details")).section(u' ', 4, 4).chopped(1),
                      swappedSha.left(8), releasedSha.left(8)));
    QString said;
    Answer(&window, QStringLiteral("OK"), &said);
    Button(window, QStringLiteral("Start"))->click();
    QCOMPARE(said, QStringLiteral("image fw.bin has SHA-256 %1…, not the pinned %2…")
                       .arg(swappedSha.left(8), releasedSha.left(8)));
    QCOMPARE(LabelText(window, QStringLiteral("Station")), QStringLiteral("Stopped"));
    QVERIFY(Button(window, QStringLiteral("Start"))->isEnabled());

    QVERIFY2(window.saveProfile(dir.filePath("again.json"), &error), qPrintable(error));
    QCOMPARE(std::get<StationProfile>(LoadStationProfile(dir.filePath("again.json"))).imageSha256,
             std::optional(releasedSha));
}

// A profile's result hook runs after the board's result, its arguments as
// the profile lists them; one that did not do its work says so on the tile,
// one that did leaves the board's own last line there.
void tst_StationWindow::hookOnTheTile_data()
{
    QTest::addColumn<QString>("exitCode"); // the hook's, given as its argument
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("exit 3") << QStringLiteral("3") << QStringLiteral("label.sh: exit 3");
    QTest::newRow("exit 0") << QStringLiteral("0") << QStringLiteral("Порт закрыт");
}

void tst_StationWindow::hookOnTheTile()
{
    QFETCH(QString, exitCode);
    QFETCH(QString, lastLine);
    SpeakLanguage(Language::Source);
    QTemporaryDir dir;
    QFile image(dir.filePath("fw.bin"));
    QVERIFY(image.open(QIODevice::WriteOnly) && image.write(QByteArray(300, '\x5a')) == 300);
    image.close();
    QFile hook(dir.filePath("label.sh"));
    QVERIFY(hook.open(QIODevice::WriteOnly));
    hook.write("#!/bin/sh\ncat > \"$(dirname \"$0\")/result.json\"\nexit \"$1\"\n");
    hook.close();
    QVERIFY(hook.setPermissions(hook.permissions() | QFile::ExeOwner));
    QFile profile(dir.filePath("station.json"));
    const QByteArray json = R"({"image": "fw.bin", "pace": "reply", "records": "", "on_result": ["./label.sh", ")"
                          + exitCode.toUtf8() + R"("]})";
    QVERIFY(profile.open(QIODevice::WriteOnly) && profile.write(json) == json.size());
    profile.close();

    StationWindow window;
    QString error;
    QVERIFY2(window.openProfile(profile.fileName(), &error), qPrintable(error));
    Button(window, QStringLiteral("Start"))->click();
    SlotTile *tile = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((tile = window.findChild<SlotTile *>()) && tile->state() == SlotState::RemoveBoard, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(LabelText(*tile, QStringLiteral("Last line")), lastLine, 5000);
    QFile result(dir.filePath("result.json"));
    QVERIFY(result.open(QIODevice::ReadOnly));
    QVERIFY(result.readAll().startsWith(R"({"event":"result")"));
    window.close();
}

void tst_StationWindow::elfProfile_data()
{
    QTest::addColumn<QByteArray>("format"); // the profile's; empty: none
    QTest::addColumn<quint16>("type");      // the file's ELF type
    QTest::addColumn<QString>("shown");     // the Format box
    QTest::addColumn<QString>("details");   // how the image details begin
    QTest::newRow("elf") << QByteArray("elf") << quint16(2) << "elf"
                         << "fw.elf, 44 bytes, CRC-16 ";
    QTest::newRow("found by auto") << QByteArray() << quint16(2) << "auto"
                                   << "fw.elf, 44 bytes, CRC-16 ";
    QTest::newRow("object file") << QByteArray() << quint16(1) << "auto"
                                 << "%1: an object file, not a linked image (ELF type ET_REL)";
}

// A profile's ELF image is laid out as quillmar-flash lays it out, its format
// in the Format box; one that is no linked image is refused with its reason.
void tst_StationWindow::elfProfile()
{
    QFETCH(QByteArray, format);
    QFETCH(quint16, type);
    QFETCH(QString, shown);
    QFETCH(QString, details);
    QTemporaryDir dir;
    elffixture::Elf32BigEndian elf = elffixture::SmallBigEndianFirmware();
    elf.type = type;
    const QString path = dir.filePath("fw.elf");
    QVERIFY(elffixture::WriteFile(path, elf.build()));
    QByteArray json = R"({"image": "fw.elf", "records": "")";
    if (!format.isEmpty())
        json += R"(, "format": ")" + format + '"';
    QVERIFY(elffixture::WriteFile(dir.filePath("station.json"), json + '}'));

    StationWindow window;
    QString error;
    window.openProfile(dir.filePath("station.json"), &error);
    QString formatShown = QStringLiteral("(no Format box)");
    for (const QComboBox *box : window.findChildren<QComboBox *>())
        if (box->accessibleName() == u"Format")
            formatShown = box->currentText();
    QCOMPARE(formatShown, shown);
    const QString said = LabelText(window, QStringLiteral("Image details"));
    QVERIFY2(said.startsWith(details.contains("%1") ? details.arg(path) : details), qPrintable(said));
}

// Every count is the station's own boards of today (local time): another
// station's records in the same store, and the station's own of yesterday,
// count for nothing; a board tried twice is one board. Before Start the tiles
// and the status bar show the store's; after Start the run's boards add on.
void tst_StationWindow::countsAreTheStationsOwn_data()
{
    QTest::addColumn<bool>("server"); // a PostgreSQL server two stations share, else a SQLite file
    QTest::newRow("SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
}

void tst_StationWindow::countsAreTheStationsOwn()
{
    QFETCH(bool, server);
    QTemporaryDir dir;
    std::optional<ThrowawayPostgres> postgres;
    if (server) {
        postgres.emplace();
        if (!postgres->isRunning())
            QSKIP(qPrintable(postgres->error()));
    }
    const QString records = server ? postgres->uri() : dir.filePath("records.sqlite");
    QJsonObject profile{{"image", "fw.bin"}, {"pace", "reply"}, {"station", "line-A"}, {"records", records}};
    const QByteArray path = WriteProfile(dir, QJsonDocument(profile).toJson());
    QVERIFY(!path.isEmpty());
    qunsetenv("QUILLMAR_RECORDS");

    StationWindow window;
    QString error;
    QVERIFY2(window.openProfile(QString::fromUtf8(path), &error), qPrintable(error));
    SlotTile *tile = nullptr;
    QTRY_VERIFY((tile = window.findChild<SlotTile *>()) && !tile->countsKey().isEmpty());
    {
        RecordsStore store;
        const std::optional<RecordsLocation> location = ParseRecordsLocation(records, &error);
        QVERIFY2(location && store.open(*location, &error), qPrintable(error));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime today = std::max(now.addSecs(-60), QDate::currentDate().startOfDay().toUTC());
        const QDateTime yesterday = QDate::currentDate().addDays(-1).startOfDay().addSecs(3600).toUTC();
        const auto write = [&](const QString &station, const QString &board, const QString &outcome,
                               const QDateTime &at) {
            FlashRecord r = NewFlashRecord();
            r.station = station;
            r.slot = tile->countsKey();
            r.boardId = board;
            r.imagePath = QFileInfo(dir.filePath("fw.bin")).absoluteFilePath();
            r.imageCrc = 0; // another image's: it counts on the tiles, not in the status bar
            r.outcome = outcome;
            r.ok = outcome == u"flashed";
            r.started = at;
            r.ended = at.addSecs(5);
            QString why;
            QVERIFY2(store.write(r, &why), qPrintable(why));
        };
        write("line-A", "A1", "crc_mismatch", today);
        write("line-A", "A1", "flashed", today.addSecs(10));
        write("line-A", "A2", "crc_mismatch", today);
        write("line-B", "B1", "flashed", today);
        write("line-B", "B2", "flashed", today);
        write("line-A", "A0", "flashed", yesterday);
    }
    // Opened again: the counts are read anew.
    QVERIFY2(window.openProfile(QString::fromUtf8(path), &error), qPrintable(error));
    tile = window.findChild<SlotTile *>();
    QTRY_COMPARE(LabelText(*tile, QStringLiteral("Passed")), QStringLiteral("1"));
    QCOMPARE(LabelText(*tile, QStringLiteral("Failed")), QStringLiteral("1"));
    QCOMPARE(LabelText(window, QStringLiteral("Today")),
             QStringLiteral("Today (local time), this image: no boards yet"));

    Button(window, QStringLiteral("Start"))->click();
    QTRY_VERIFY_WITH_TIMEOUT((tile = window.findChild<SlotTile *>()) && tile->state() == SlotState::RemoveBoard, 60000);
    QTRY_COMPARE(LabelText(*tile, QStringLiteral("Passed")), QStringLiteral("2"));
    QCOMPARE(LabelText(*tile, QStringLiteral("Failed")), QStringLiteral("1"));
    QCOMPARE(LabelText(window, QStringLiteral("Today")),
             QStringLiteral("Today (local time), this image: boards 1, passed 1, failed 0, yield 100.0 %"));
    window.close();
}

// The board id field has the focus whenever a scan is awaited, with no
// click, and keeps it board after board; a scan while the slot is busy is
// refused on screen, not taken for a later board.
void tst_StationWindow::scannerKeepsTheFocus()
{
    QTemporaryDir dir;
    const QByteArray path = WriteProfile(
        dir,
        R"({"image": "fw.bin", "pace": "reply", "records": "", "trigger": "stdin", "slots": [{"port": "ttyACM53", "label": "Место 1"}]})");
    QVERIFY(!path.isEmpty());
    StationWindow window;
    QString error;
    QVERIFY2(window.openProfile(QString::fromUtf8(path), &error), qPrintable(error));
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    Button(window, QStringLiteral("Start"))->click();
    SlotTile *tile = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((tile = window.findChild<SlotTile *>()) && tile->state() == SlotState::Waiting, 30000);
    QCOMPARE(tile->title(), QStringLiteral("Место 1"));
    for (int board = 1; board <= 3; ++board) {
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(tile->boardIdField()));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("PCB-%1").arg(board));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(tile->state(), SlotState::Updating, 10000);
        QCOMPARE(LabelText(*tile, QStringLiteral("Board")), QStringLiteral("PCB-%1").arg(board));
        if (board == 2) {
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("PCB-early"));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QCOMPARE(LabelText(window, QStringLiteral("Station")),
                     QStringLiteral("Scan \"PCB-early\" refused: no slot is waiting for a board"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(tile->finishedLog().contains(QStringLiteral("Порт закрыт")) && !tile->boardRunning()
                                     && tile->state() == SlotState::Waiting,
                                 60000);
        QVERIFY2(tile->finishedTitle().contains(QStringLiteral("passed")), qPrintable(tile->finishedTitle()));
        QCOMPARE(LabelText(*tile, QStringLiteral("Passed")), QString::number(board));
    }
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(tile->boardIdField()));
    // The refused scan was never a board.
    QCOMPARE(LabelText(*tile, QStringLiteral("Passed")), QStringLiteral("3"));
    window.close();
}

// A board the simulator fails every time, under a simulator of the row's own
// (its CTest entry names the row in QUILLMAR_TEST_SIM): a retry's attempt on
// the tile, the board's number through its attempts, the bar red at the
// step that failed, and Log… keeping the failed board's log once the next
// board has started.
void tst_StationWindow::failedBoard_data()
{
    QTest::addColumn<int>("retries");
    QTest::addColumn<QString>("step");        // where the bar stops
    QTest::addColumn<QString>("failureLine"); // in the failed board's log
    QTest::addColumn<bool>("nextBoard");      // the simulator brings another
    QTest::newRow("parameters lost, retried")
        << 2 << QStringLiteral("sending the parameters…") << QStringLiteral("Ошибка передачи параметров") << false;
    QTest::newRow("crc mismatch, next board")
        << 0 << QStringLiteral("verifying…") << QStringLiteral("CRC неверный") << true;
}

void tst_StationWindow::failedBoard()
{
    QFETCH(int, retries);
    QFETCH(QString, step);
    QFETCH(QString, failureLine);
    QFETCH(bool, nextBoard);
    if (qEnvironmentVariable("QUILLMAR_TEST_SIM") != QString::fromUtf8(QTest::currentDataTag()))
        QSKIP("needs the simulator of its own CTest entry (tst_stationwindow_failures_*)");
    QTemporaryDir dir;
    const QByteArray path = WriteProfile(
        dir, R"({"image": "fw.bin", "pace": "reply", "retries": )" + QByteArray::number(retries)
                 + R"(, "number_at": "0x0800C864", "records": ")" + dir.filePath("records.sqlite").toUtf8() + R"("})");
    QVERIFY(!path.isEmpty());
    qunsetenv("QUILLMAR_RECORDS");
    StationWindow window;
    QString error;
    QVERIFY2(window.openProfile(QString::fromUtf8(path), &error), qPrintable(error));
    window.show();
    Button(window, QStringLiteral("Start"))->click();
    SlotTile *tile = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((tile = window.findChild<SlotTile *>()) && tile->state() == SlotState::Updating, 30000);
    QCOMPARE(LabelText(*tile, QStringLiteral("Attempt")), QString());
    for (int attempt = 2; attempt <= retries + 1; ++attempt) {
        QTRY_COMPARE_WITH_TIMEOUT(LabelText(*tile, QStringLiteral("Attempt")),
                                  QStringLiteral("attempt %1 of %2").arg(attempt).arg(retries + 1), 30000);
        QCOMPARE(LabelText(*tile, QStringLiteral("Board number")), QStringLiteral("No. 1"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(tile->state() == SlotState::RemoveBoard, 30000);

    auto *bar = tile->findChild<QProgressBar *>();
    QVERIFY2(bar->value() > 0 && bar->value() < StepMeter::kWhole, qPrintable(QString::number(bar->value())));
    QCOMPARE(bar->palette().color(QPalette::Highlight), QColor(0xd0, 0x20, 0x20));
    QCOMPARE(LabelText(*tile, QStringLiteral("Step")), step);
    QVERIFY2(LabelText(*tile, QStringLiteral("State")).startsWith(u"FAILED"),
             qPrintable(LabelText(*tile, QStringLiteral("State"))));
    QCOMPARE(LabelText(*tile, QStringLiteral("Failed")), QStringLiteral("1"));
    QVERIFY2(tile->finishedLog().contains(failureLine), qPrintable(tile->finishedLog()));

    if (nextBoard) {
        // The next board: its own log runs, the failed one's stays one click away.
        QTRY_VERIFY_WITH_TIMEOUT(tile->state() == SlotState::Updating, 30000);
        QCOMPARE(LabelText(*tile, QStringLiteral("Board number")), QStringLiteral("No. 2"));
        QVERIFY(bar->palette().color(QPalette::Highlight) != QColor(0xd0, 0x20, 0x20));
        QVERIFY2(tile->finishedTitle().startsWith(u"No. 1") && tile->finishedTitle().contains(u"FAILED"),
                 qPrintable(tile->finishedTitle()));
        QVERIFY2(tile->finishedLog().contains(failureLine), qPrintable(tile->finishedLog()));
        QVERIFY(!tile->boardLog().contains(failureLine));
    }
    QString asked;
    Answer(&window, QStringLiteral("Stop them now"), &asked);
    window.close();
}

// A locked profile shows every setting and lets none be changed, nor the
// profile saved; Start and Open stay. Unlocked, all of them can be.
void tst_StationWindow::lockedProfile_data()
{
    QTest::addColumn<bool>("locked");
    QTest::newRow("locked") << true;
    QTest::newRow("not locked") << false;
}

void tst_StationWindow::lockedProfile()
{
    QFETCH(bool, locked);
    QTemporaryDir dir;
    const QByteArray path =
        WriteProfile(dir, R"({"image": "fw.bin", "records": "", "locked": )" + QByteArray(locked ? "true" : "false")
                              + R"(, "number_at": "0x0800C864", "number_pool": "line3"})");
    QVERIFY(!path.isEmpty());
    StationWindow window;
    QString error;
    QVERIFY2(window.openProfile(QString::fromUtf8(path), &error), qPrintable(error));
    for (const char *name : {"Image", "Address"}) {
        QLineEdit *field = nullptr;
        for (QLineEdit *e : window.findChildren<QLineEdit *>()) {
            if (e->accessibleName() == QLatin1StringView(name))
                field = e;
        }
        QVERIFY2(field && field->isReadOnly() == locked, name);
    }
    for (const char *name : {"Format", "Pace", "Grace", "Retries", "Trigger", "Choose image"}) {
        QWidget *widget = nullptr;
        for (QWidget *w : window.findChildren<QWidget *>()) {
            if (w->accessibleName() == QLatin1StringView(name))
                widget = w;
        }
        QVERIFY2(widget && widget->isEnabled() == !locked, name);
    }
    for (QAction *action : window.findChildren<QAction *>()) {
        if (action->text() == u"&Save profile…")
            QCOMPARE(action->isEnabled(), !locked);
        if (action->text() == u"&Open profile…")
            QVERIFY(action->isEnabled());
    }
    QVERIFY(Button(window, QStringLiteral("Start"))->isEnabled());
    // The settings bar says how boards are numbered.
    QCOMPARE(LabelText(window, QStringLiteral("Numbering")),
             QStringLiteral("numbers boards at 0x0800C864, format u32le, pool line3"));
    // The lock stays in the profile it came from.
    QCOMPARE(window.profile().locked, std::optional(locked));
}

QTEST_MAIN(tst_StationWindow)
#include "tst_stationwindow.moc"
