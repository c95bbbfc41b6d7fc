// The station's reports, one per attempt, against the device model in
// virtual time: which port and serial number each names, and that the last
// one is what run() returns.
#include "crc16.h"
#include "devicemodel.h"
#include "image.h"
#include "protocol.h"
#include "station.h"
#include "virtualline.h"
#include "virtualports.h"

#include <QRandomGenerator>
#include <QTest>

using namespace quillmar;

Q_DECLARE_METATYPE(quillmar::DeviceFaults)

namespace {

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
    explicit ReportingOutputs(QStringList &reports) : m_reports(reports) {}

    void LogLine(const QString &text) override { Q_UNUSED(text) }
    void setMaximum(qint32 maximum) override { Q_UNUSED(maximum) }
    void setPosition(qint32 position) override { Q_UNUSED(position) }
    void advance(qint32 n) override { Q_UNUSED(n) }
    void attemptEnded(const AttemptReport &report, bool retrying) override
    {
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
};

void tst_Station::reports_data()
{
    QTest::addColumn<bool>("given");   // the adapter given, or left to the search
    QTest::addColumn<bool>("present"); // what the search finds
    QTest::addColumn<bool>("opens");
    QTest::addColumn<DeviceFaults>("faults");
    QTest::addColumn<QStringList>("reports");

    DeviceFaults lostParams;
    lostParams.silent = {RequestCode::SetParams, 1};

    QTest::newRow("search finds none") << false << false << true << DeviceFaults{} << QStringList{"- - 1 no_adapter"};
    QTest::newRow("search finds one") << false << true << true << DeviceFaults{} << QStringList{"ttyACM0 - 1 flashed"};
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

    DeviceModel device(faults);
    VirtualLine line(device);
    VirtualPorts ports(line);
    ports.opens = opens;
    if (!present)
        ports.adapter.reset();
    Image image;
    QRandomGenerator rng(1);
    for (quint32 i = 0; i < 100; ++i)
        image.ImageBuffer[i] = quint8(rng.bounded(256));
    image.ImageSize = 100;
    image.ImageCrc = Crc16(image.data(), image.ImageSize);

    QStringList told;
    Station station(
        image, 0x0800C800, StationSettings{{}, 1},
        [&told](const AdapterPort &) { return std::make_unique<ReportingOutputs>(told); }, line, ports);
    const QList<AdapterPort> adapters =
        given ? QList<AdapterPort>{{kVirtualPort, "/dev/" + kVirtualPort, {}, "SN-1", "Zerlo"}} : QList<AdapterPort>{};
    const QList<AttemptReport> last = station.run(adapters);

    QCOMPARE(told, reports);
    QCOMPARE(last.size(), 1);
    QCOMPARE(ReportText(last.first(), false), reports.last());
    QVERIFY(!ports.isOpen);
}

QTEST_GUILESS_MAIN(tst_Station)
#include "tst_station.moc"
