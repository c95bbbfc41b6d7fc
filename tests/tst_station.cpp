// The station's reports, one per attempt, against the device model in
// virtual time: which port and serial number each names, and that the last
// one is what run() returns.
#include "loglines.h"
#include "crc16.h"
#include "devicemodel.h"
#include "image.h"
#include "protocol.h"
#include "recordedslot.h"
#include "recordsstore.h"
#include "runplan.h"
#include "recordswriter.h"
#include "station.h"
#include "virtualline.h"
#include "virtualports.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace quillmar;

// Lets a DeviceFaults travel in a test table's column and come back through QFETCH. The macro
// specializes a Qt template, so it stands at global scope with the qualified name.
Q_DECLARE_METATYPE(quillmar::DeviceFaults)

namespace {

// Puts a report on one line so that whole sequences compare as string lists. An empty port or
// serial number becomes "-", as in "ttyACM0 - 1 flashed" for a first attempt on a port without a
// known serial number.
QString ReportText(const AttemptReport &report, bool retrying)
{
    return QStringLiteral("%1 %2 %3 %4%5")
        .arg(report.port.isEmpty() ? QStringLiteral("-") : report.port,
             report.serial.isEmpty() ? QStringLiteral("-") : report.serial)
        .arg(report.attempt)
        .arg(OutcomeWord(report.outcome))
        .arg(retrying ? QStringLiteral(" retrying") : QString());
}

// A slot's outputs that keep only the attempts, in a list the test holds.
class ReportingOutputs : public SlotOutputs
{
public:
    // Only a reference is kept, so the list must outlive these outputs; the tests declare it
    // before the station that has them made.
    explicit ReportingOutputs(QStringList &reports) : m_reports(reports) {}

    void LogLine(const LogMessage &message) override { Q_UNUSED(message) }
    void setMaximum(qint32 maximum) override { Q_UNUSED(maximum) }
    void setPosition(qint32 position) override { Q_UNUSED(position) }
    void advance(qint32 n) override { Q_UNUSED(n) }
    void attemptEnded(const AttemptReport &report, bool retrying) override
    {
        // Lines are added in call order, so the list also shows the order in which the attempts
        // ended.
        m_reports << ReportText(report, retrying);
    }

private:
    QStringList &m_reports;
};

} // namespace

class tst_Station : public QObject
{
    Q_OBJECT

private slots:
    void reports_data();
    void reports();
    void recordSaysWhy_data();
    void recordSaysWhy();
    void slotLabelOfALoopSlot_data();
    void slotLabelOfALoopSlot();
};

void tst_Station::reports_data()
{
    QTest::addColumn<bool>("given");   // the adapter given, or left to the search
    QTest::addColumn<bool>("present"); // what the search finds
    QTest::addColumn<bool>("opens");
    QTest::addColumn<DeviceFaults>("faults");
    QTest::addColumn<QStringList>("reports");

    DeviceFaults lostParams;
    // The first SetParams request goes unanswered and later ones are answered. That fails the
    // first attempt and lets the second one pass.
    lostParams.silent = {RequestCode::SetParams, 1};

    QTest::newRow("search finds none") << false << false << true << DeviceFaults{} << QStringList{"- - 1 no_adapter"};
    // The serial number is "-" here because the adapter comes from the search; the rows with SN-1
    // get it from the adapter handed to run().
    QTest::newRow("search finds one") << false << true << true << DeviceFaults{} << QStringList{"ttyACM0 - 1 flashed"};
    // A port that does not open ends the run after one attempt, although the settings are the same
    // as in the retried row.
    QTest::newRow("port does not open") << true << true << false << DeviceFaults{}
                                        << QStringList{"ttyACM0 SN-1 1 port_unavailable"};
    QTest::newRow("retried") << true << true << true << lostParams
                             << QStringList{"ttyACM0 SN-1 1 params_not_answered retrying", "ttyACM0 SN-1 2 flashed"};
}

void tst_Station::reports()
{
    QFETCH(bool, given);
    QFETCH(bool, present);
    QFETCH(bool, opens);
    QFETCH(DeviceFaults, faults);
    QFETCH(QStringList, reports);

    // Each object is built on the one before it, device, then line, then ports, and they are
    // destroyed in the reverse order. Keep this order of declaration.
    DeviceModel device(faults);
    VirtualLine line(device);
    VirtualPorts ports(line);
    ports.opens = opens;
    if (!present)
        ports.adapter.reset();
    Image image;
    // The fixed seed gives the same 100 bytes on every run, so a failure can be repeated.
    QRandomGenerator rng(1);
    for (quint32 i = 0; i < 100; ++i)
        image.ImageBuffer[i] = quint8(rng.bounded(256));
    // The size must be set before the CRC, which is computed over ImageSize bytes.
    image.ImageSize = 100;
    image.ImageCrc = Crc16(image.data(), image.ImageSize);

    QStringList told;
    // With 1 in the settings the retried row gets its second attempt; recordSaysWhy passes 0 and
    // expects a single record even after a failure. The lambda makes the outputs for the adapter
    // it is called with, all of them writing to the same list.
    Station station(
        image, 0x0800C800, StationSettings{{}, 1},
        [&told](const AdapterPort &) { return std::make_unique<ReportingOutputs>(told); }, line, ports);
    // An empty list leaves the station to search the virtual ports, which is where the present
    // column matters.
    const QList<AdapterPort> adapters =
        given ? QList<AdapterPort>{{kVirtualPort, "/dev/" + kVirtualPort, {}, "SN-1", "Zerlo"}} : QList<AdapterPort>{};
    const QList<AttemptReport> last = station.run(adapters);

    QCOMPARE(told, reports);
    // One slot gives one returned report however many attempts it took: the retried row tells two
    // reports but returns only the second.
    QCOMPARE(last.size(), 1);
    QCOMPARE(ReportText(last.first(), false), reports.last());
    // The port must be closed at the end of each row, after failures as well as after a flashed
    // board.
    QVERIFY(!ports.isOpen);
}

void tst_Station::recordSaysWhy_data()
{
    QTest::addColumn<DeviceFaults>("faults");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("lastLine"); // the log's last line, as the update wrote it

    DeviceFaults lostFrame;
    // Frames are counted from 1. The first carries bytes 0 to 49 of the bank, so losing the second
    // gives "bytes from 50" in the detail.
    lostFrame.silent = {RequestCode::BankData, 2};
    DeviceFaults neverBoots;
    neverBoots.neverEnterBoot = true;

    QTest::newRow("flashed") << DeviceFaults{} << "flashed"
                             << "" << QStringLiteral("контроллер прошит");
    // The second frame of the first bank: bytes from 50 on.
    QTest::newRow("lost data frame")
        << lostFrame << "crc_mismatch"
        << "bank 1 at 0x800C800 lost data frame 2 (bytes from 50 of the bank): the rest of the bank was not sent"
        << QStringLiteral("CRC неверный");
    QTest::newRow("boot time-out") << neverBoots << "boot_timeout" << QStringLiteral("Превышено время ожидания 0")
                                   << QStringLiteral("Превышено время ожидания 0");
}

// What a record keeps of a failed attempt is what the operator saw: the
// cause in quillmar-flash's words and the log as the update wrote it.
void tst_Station::recordSaysWhy()
{
    QFETCH(DeviceFaults, faults);
    QFETCH(QString, outcome);
    QFETCH(QString, detail);
    QFETCH(QString, lastLine);

    DeviceModel device(faults);
    VirtualLine line(device);
    VirtualPorts ports(line);
    Image image;
    QRandomGenerator rng(1);
    for (quint32 i = 0; i < 100; ++i)
        image.ImageBuffer[i] = quint8(rng.bounded(256));
    image.ImageSize = 100;
    image.ImageCrc = Crc16(image.data(), image.ImageSize);

    QTemporaryDir dir;
    RecordsLocation where;
    where.kind = RecordsLocation::Kind::Sqlite;
    where.path = dir.filePath(QStringLiteral("records.sqlite"));
    QStringList told;
    {
        RecordsWriter writer({where, {}, {}, std::chrono::milliseconds(5000)});
        QString error;
        QVERIFY2(writer.waitOpened(&error), qPrintable(error));
        Station station(
            image, 0x0800C800, StationSettings{{}, 0},
            [&](const AdapterPort &) {
                return std::make_unique<RecordedSlot>(std::make_unique<ReportingOutputs>(told), writer,
                                                      NewFlashRecord());
            },
            line, ports);
        station.run({{kVirtualPort, "/dev/" + kVirtualPort, {}, "SN-1", "Zerlo"}});
        writer.finish();
    }
    RecordsStore store;
    QString error;
    QVERIFY2(store.openForReading(where, &error), qPrintable(error));
    const auto records = store.history({}, &error);
    QVERIFY2(records, qPrintable(error));
    QCOMPARE(records->size(), 1);
    const FlashRecord &r = records->first();
    QCOMPARE(r.outcome, outcome);
    QCOMPARE(r.detail, detail);
    // No by-path link for the virtual port: the slot is known by the port.
    QCOMPARE(r.slotLabel, kVirtualPort);
    const QList<RecordLogLine> log = RecordLogLines(r.log);
    QVERIFY2(log.size() >= 2, qPrintable(r.log));
    QCOMPARE(log.last().text, lastLine);
    qint64 before = 0;
    for (const RecordLogLine &l : log) {
        QVERIFY2(l.offsetMs >= before, qPrintable(r.log));
        QVERIFY2(LogCodeOfWord(l.code), qPrintable(r.log)); // so that it can be told in another language
        before = l.offsetMs;
    }
    QCOMPARE(RecordLogText(log), r.log); // the stored form reads back whole
}

void tst_Station::slotLabelOfALoopSlot_data()
{
    QTest::addColumn<QString>("slot"); // as the loop names it
    QTest::addColumn<QString>("label");

    QTest::newRow("a profile's label") << "left"
                                       << "left";
    // A slot the profile names without a label goes by its port; the record
    // then finds its socket itself.
    QTest::newRow("a port, not a label") << "ttyACM1"
                                         << "";
    QTest::newRow("a label of no slot here") << "middle"
                                             << "";
}

void tst_Station::slotLabelOfALoopSlot()
{
    QFETCH(QString, slot);
    QFETCH(QString, label);

    RunPlan plan;
    plan.base.station = QStringLiteral("line-3");
    // The three slots are a port with a label, a port without one, and a serial number with a
    // label. Only labels are matched: "left" finds the first slot, while "ttyACM1" equals a port
    // and "middle" equals nothing, so both give an empty label.
    plan.choice.named = {{.port = QStringLiteral("ttyACM0"), .serial = {}, .label = QStringLiteral("left")},
                         {.port = QStringLiteral("ttyACM1"), .serial = {}, .label = {}},
                         {.port = {}, .serial = QStringLiteral("SN-3"), .label = QStringLiteral("right")}};
    const FlashRecord base = plan.baseOf(slot);
    QCOMPARE(base.slotLabel, label);
    QCOMPARE(base.station, QStringLiteral("line-3")); // the rest is the run's
}

QTEST_GUILESS_MAIN(tst_Station)
#include "tst_station.moc"
