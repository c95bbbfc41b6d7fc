// The station window's refusals before a run: what it says, and that no
// run starts. Offscreen, inside an empty umockdev testbed.
#include "recordswording.h"
#include "stationwindow.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace quillmar;

class tst_StationWindow : public QObject
{
    Q_OBJECT

private slots:
    void recordsAskedForRefuseTheRun_data();
    void recordsAskedForRefuseTheRun();
};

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
    QTimer::singleShot(0, &window, [&said] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            said = box->text();
            box->accept();
        }
    });
    QPushButton *start = nullptr;
    for (QPushButton *b : window.findChildren<QPushButton *>()) {
        if (b->accessibleName() == u"Start")
            start = b;
    }
    QVERIFY(start && start->isEnabled());
    start->click();
    qunsetenv("QUILLMAR_RECORDS");

    const QString prefix = QStringLiteral("cannot keep records at %1: ").arg(bad);
    const QString suffix = QStringLiteral("; nothing done (a profile with \"records\": \"\" updates without them)");
    QVERIFY2(said.startsWith(prefix) && said.endsWith(suffix), qPrintable(said));
    QCOMPARE(said, RecordsRefusal(bad, said.mid(prefix.size()).chopped(suffix.size()),
                                  QStringLiteral("a profile with \"records\": \"\" updates without them")));
    // No run: Start is there to press again, and nothing is running.
    QVERIFY(start->isEnabled());
    for (QLabel *label : window.findChildren<QLabel *>()) {
        if (label->accessibleName() == u"Station")
            QCOMPARE(label->text(), QStringLiteral("Stopped"));
    }
}

QTEST_MAIN(tst_StationWindow)
#include "tst_stationwindow.moc"
