// Whole updates as the worker runs them, from adapter search to port close,
// against the device model in virtual time: the port opener hands out the
// simulated line instead of a serial port.
#include "devicemodel.h"
#include "image.h"
#include "outcome.h"
#include "protocol.h"
#include "recordingoutputs.h"
#include "updaterig.h"
#include "virtualline.h"
#include "virtualports.h"
#include "wallclock.h"
#include "worker.h"

#include <QTest>

using namespace quillmar;

// Runs ExecuteUpdate against a simulated device and compares the outcome, the log lines, the
// attempt reports and the final state of the port. Each table row picks the device faults, the
// number of retries and the point of a stop. A stop is a flag on the clock, set by the outputs or
// by the attempt callback, and it takes effect only when the worker next waits. A second test
// covers a job that names its port and a job without an image. Declaring the two types as
// metatypes lets them serve as table columns.
Q_DECLARE_METATYPE(quillmar::DeviceFaults)
Q_DECLARE_METATYPE(quillmar::UpdateOutcome)

namespace {

// The expected log spells this address out as 0x800C800, without the leading zero, so the two must
// change together.
constexpr quint32 kAddress = 0x0800C800;

// The line's virtual clock, which a stop ends the way the wall clock's cancel
// does: at the next wait, by throwing.
class StoppableClock : public Clock
{
public:
    explicit StoppableClock(VirtualLine &line) : m_line(line) {}

    void sleep(std::chrono::milliseconds duration) override
    {
        // The flag is tested before the line's time moves, so a stopped wait costs no virtual
        // time. The count goes up first because the throw leaves the function.
        if (stopped) {
            ++waitsAfterStop;
            throw UpdateCancelled{};
        }
        m_line.sleep(duration);
    }
    Time now() const override { return m_line.now(); }
    void sleepUntil(Time deadline) override
    {
        // Waiting for a deadline needs the same test, or a worker waiting this way would run on
        // past the stop.
        if (stopped) {
            ++waitsAfterStop;
            throw UpdateCancelled{};
        }
        m_line.sleepUntil(deadline);
    }

    // Nothing here clears the flag, so after a stop each further wait throws and is counted as
    // well.
    bool stopped = false;
    int waitsAfterStop = 0;

private:
    VirtualLine &m_line;
};

// Outputs that ask for a stop once a given line is logged.
class StoppingOutputs : public RecordingOutputs
{
public:
    void LogLine(const LogMessage &message) override
    {
        // Recording comes before the stop, so the line that triggers it is still the last one in
        // the expected log.
        RecordingOutputs::LogLine(message);
        // Without the empty test, a row that wants no stop would be stopped by an empty log line.
        if (clock && !stopAfter.isEmpty() && message.text == stopAfter)
            clock->stopped = true;
    }

    QString stopAfter;
    StoppableClock *clock = nullptr;
};

// Folds one attempt report into a comparable string: attempt 1, ParamsNotAnswered and true give "1
// params_not_answered retrying". The space belongs to the suffix, so a final attempt ends without
// one.
QString AttemptText(int attempt, UpdateOutcome outcome, bool retrying)
{
    return QStringLiteral("%1 %2%3")
        .arg(attempt)
        .arg(OutcomeWord(outcome))
        .arg(retrying ? QStringLiteral(" retrying") : QString());
}

// The log of one clean run up to, but not including, the closing line. Rows cut it by position:
// mid(1) drops the port opening, mid(0, 3) ends at the accepted parameters. Adding or moving a
// line shifts those cuts.
const QStringList kFlashedLog = {"Порт ttyACM0 открыт", "Перешли в бут",    "Передача параметров: Ок",
                                 "Память очищена",      "Идет запись",      "Сектор 1  Адрес 0x800C800",
                                 "CRC сошлось",         "контроллер прошит"};

} // namespace

class tst_Worker : public QObject
{
    Q_OBJECT

private slots:
    void wholeUpdate_data();
    void wholeUpdate();
    void namedPortIsNotSearchedFor();
};

// Each row must stream its values in the order and with the types of the columns declared here.
void tst_Worker::wholeUpdate_data()
{
    QTest::addColumn<bool>("adapterPresent");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<DeviceFaults>("faults");
    QTest::addColumn<int>("retries");
    // A stop asked for as this line is logged, or as an attempt ends retrying ("retrying").
    QTest::addColumn<QString>("stopAfter");
    QTest::addColumn<UpdateOutcome>("outcome");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("attempts");

    DeviceFaults lostParams; // only the first SetParams of the run goes unanswered
    lostParams.silent = {RequestCode::SetParams, 1};
    DeviceFaults deaf;
    deaf.neverEnterBoot = true;
    const QStringList lostParamsLog = {"Перешли в бут", "Ошибка передачи параметров"};

    QTest::newRow("no adapter") << false << true << DeviceFaults{} << 0 << "" << UpdateOutcome::NoAdapter
                                << QStringList{"Zerlo не подключен"} << QStringList{"1 no_adapter"};
    QTest::newRow("port does not open") << true << false << DeviceFaults{} << 0 << "" << UpdateOutcome::PortUnavailable
                                        << QStringList{"Состояние: Порт занят или не существует", "Порт закрыт"}
                                        << QStringList{"1 port_unavailable"};
    QTest::newRow("flashed") << true << true << DeviceFaults{} << 0 << "" << UpdateOutcome::Flashed
                             << kFlashedLog + QStringList{"Порт закрыт"} << QStringList{"1 flashed"};
    QTest::newRow("fault, no retries") << true << true << lostParams << 0 << "" << UpdateOutcome::ParamsNotAnswered
                                       << QStringList{"Порт ttyACM0 открыт"} + lostParamsLog
                                              + QStringList{"Порт закрыт"}
                                       << QStringList{"1 params_not_answered"};
    // The port stays open between attempts, so the second one adds the flashed log without its
    // opening line. Two retries are allowed but only one is used.
    QTest::newRow("fault, then flashed on the retry")
        << true << true << lostParams << 2 << "" << UpdateOutcome::Flashed
        << QStringList{"Порт ttyACM0 открыт"} + lostParamsLog + kFlashedLog.mid(1) + QStringList{"Порт закрыт"}
        << QStringList{"1 params_not_answered retrying", "2 flashed"};
    // Two retries mean three attempts: the first two report retrying, the last does not, and the
    // port is opened just once.
    QTest::newRow("every retry used") << true << true << deaf << 2 << "" << UpdateOutcome::BootTimeout
                                      << QStringList{"Порт ttyACM0 открыт", "Превышено время ожидания 0",
                                                     "Превышено время ожидания 0", "Превышено время ожидания 0",
                                                     "Порт закрыт"}
                                      << QStringList{"1 boot_timeout retrying", "2 boot_timeout retrying",
                                                     "3 boot_timeout"};
    // A cancelled run logs no closing line, so the expected log ends with the very line that asked
    // for the stop.
    QTest::newRow("stopped mid-update") << true << true << DeviceFaults{} << 0 << "Передача параметров: Ок"
                                        << UpdateOutcome::Cancelled << kFlashedLog.mid(0, 3)
                                        << QStringList{"1 cancelled"};
    // The stop falls after attempt 1 has reported, so the next wait throws before attempt 2 logs
    // anything, yet the cancellation is reported as attempt 2.
    QTest::newRow("stopped between attempts")
        << true << true << lostParams << 1 << "retrying" << UpdateOutcome::Cancelled
        << QStringList{"Порт ttyACM0 открыт"} + lostParamsLog
        << QStringList{"1 params_not_answered retrying", "2 cancelled"};
}

void tst_Worker::wholeUpdate()
{
    QFETCH(bool, adapterPresent);
    QFETCH(bool, opens);
    QFETCH(DeviceFaults, faults);
    QFETCH(int, retries);
    QFETCH(QString, stopAfter);
    QFETCH(UpdateOutcome, outcome);
    QFETCH(QStringList, log);
    QFETCH(QStringList, attempts);

    DeviceModel device(faults);
    VirtualLine line(device);
    VirtualPorts ports(line);
    StoppableClock clock(line);
    StoppingOutputs out;
    ports.out = &out;
    ports.opens = opens;
    if (!adapterPresent)
        ports.adapter.reset();
    // "retrying" is a marker for the attempt callback below, not a log text, so the outputs are
    // left without a clock in that row.
    if (stopAfter != u"retrying") {
        out.stopAfter = stopAfter;
        out.clock = &clock;
    }

    const Image image = MakeImage(100);
    QStringList ended;
    // The empty port name is what makes the worker search for an adapter. The callback captures
    // locals by reference, which works because ExecuteUpdate is called while they are all alive.
    const UpdateJob job{image,
                        kAddress,
                        0,
                        QString(),
                        {},
                        retries,
                        [&](int attempt, UpdateOutcome o, bool retrying) {
                            // Each attempt is told while the port is still held, bar those that never had it.
                            QCOMPARE(ports.isOpen, o != UpdateOutcome::NoAdapter && o != UpdateOutcome::PortUnavailable
                                                       && o != UpdateOutcome::Cancelled);
                            // A failed QCOMPARE above returns from the lambda only, so that
                            // attempt would also be missing from this list.
                            ended << AttemptText(attempt, o, retrying);
                            if (retrying && stopAfter == u"retrying")
                                clock.stopped = true;
                        },
                        {},
                        {}};
    StatusBytes status;
    // A marker value: when no adapter is found, the caller's name must come back unchanged.
    QString portName = QStringLiteral("kept");
    QCOMPARE(ExecuteUpdate(job, ports, out, clock, status, portName), outcome);

    QCOMPARE(out.lines, log);
    QCOMPARE(ended, attempts);
    // One search serves the whole run, however many attempts it takes.
    QCOMPARE(ports.searches, 1);
    QCOMPARE(portName, adapterPresent ? kVirtualPort : QStringLiteral("kept"));
    // An open that fails is recorded too, and retries add no second entry.
    QCOMPARE(ports.openedNames, adapterPresent ? QStringList{kVirtualPort} : QStringList());
    QVERIFY(!ports.isOpen);
    if (outcome == UpdateOutcome::Cancelled) {
        // Called off: the port closed, nothing logged after the stop, no
        // further wait taken.
        QCOMPARE(ports.linesWhenClosed, int(log.size()));
        // Exactly one wait meets the stop, the one that throws; a second would mean the worker
        // waited again while winding down.
        QCOMPARE(clock.waitsAfterStop, 1);
    } else if (adapterPresent && opens) {
        // "Порт закрыт" comes first, then the port closes.
        QCOMPARE(ports.linesWhenClosed, int(log.size()));
    }
    if (outcome == UpdateOutcome::Flashed)
        QVERIFY(device.announcedFlash() == QByteArray(reinterpret_cast<const char *>(image.data()), 100));
}

void tst_Worker::namedPortIsNotSearchedFor()
{
    DeviceModel device;
    VirtualLine line(device);
    VirtualPorts ports(line);
    // The plain line serves as the clock below, since nothing is stopped in this test.
    ports.adapter.reset(); // a search would fail
    RecordingOutputs out;
    const Image image = MakeImage(100);
    // No callbacks are given, so this also covers a worker run with the optional ones left empty.
    const UpdateJob job{image, kAddress, 0, QStringLiteral("/dev/serial/by-id/usb-adapter-if00"), {}, 0, {}, {}, {}};
    StatusBytes status;
    QString portName;
    QCOMPARE(ExecuteUpdate(job, ports, out, line, status, portName), UpdateOutcome::Flashed);
    QCOMPARE(ports.searches, 0);
    QCOMPARE(ports.openedNames, QStringList{"/dev/serial/by-id/usb-adapter-if00"});
    QCOMPARE(out.lines.first(), QString("Порт /dev/serial/by-id/usb-adapter-if00 открыт"));

    // No image: nothing searched, nothing opened, nothing logged.
    const Image empty;
    const UpdateJob nothing{empty, kAddress, 0, QString(), {}, 0, {}, {}, {}};
    RecordingOutputs quiet;
    // The adapter is still absent, so getting NoImage rather than NoAdapter shows that the image
    // is checked before the search.
    QCOMPARE(ExecuteUpdate(nothing, ports, quiet, line, status, portName), UpdateOutcome::NoImage);
    // The same ports object served both runs, so this zero covers them together.
    QCOMPARE(ports.searches, 0);
    QCOMPARE(quiet.lines, QStringList());
}

// Needs no display, as only a core application is created. The moc include that follows is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_Worker)
#include "tst_worker.moc"
