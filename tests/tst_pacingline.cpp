// Fixed pacing in real time, through the serial port code the tool uses, on a
// pseudo-terminal to a device model served from this process; and the wall
// clock's waits being called off. The paces' logic in virtual time is in
// tst_pacing.
#include "deviceserver.h"
#include "serialport.h"
#include "updaterig.h"
#include "wallclock.h"

#include <QTest>

#include <optional>
#include <pty.h>
#include <thread>
#include <unistd.h>

using namespace quillmar;
using namespace std::chrono_literals;

namespace {

// The tool's serial port, noting when each request began to be sent. The
// purge comes first, before the tool reads the clock its wait counts from:
// a stamp taken at the write itself can fall later than that reading, by as
// long as the thread is kept off the processor in between, and then a wait
// the tool kept in full would look short.
class StampingLine : public ByteChannel
{
public:
    explicit StampingLine(SerialPort &port) : m_port(port) {}

    bool Purge() override
    {
        m_begun = std::chrono::steady_clock::now();
        return m_port.Purge();
    }
    quint32 Write(const quint8 *data, quint32 count) override
    {
        written.push_back(m_begun.value_or(std::chrono::steady_clock::now()));
        m_begun.reset();
        return m_port.Write(data, count);
    }
    quint32 Read(quint8 *buffer, quint32 count) override
    {
        m_port.setReadTimeout(readTimeout());
        return m_port.Read(buffer, count);
    }
    bool waitForBytes(quint32 count, std::chrono::milliseconds within) override
    {
        return m_port.waitForBytes(count, within);
    }

    std::vector<std::chrono::steady_clock::time_point> written;

private:
    SerialPort &m_port;
    std::optional<std::chrono::steady_clock::time_point> m_begun;
};

} // namespace

class tst_PacingLine : public QObject
{
    Q_OBJECT

private slots:
    void fixedPaceKeepsEveryWait_data();
    void fixedPaceKeepsEveryWait();
    void wallClockWaitCalledOff_data();
    void wallClockWaitCalledOff();
};

void tst_PacingLine::fixedPaceKeepsEveryWait_data()
{
    QTest::addColumn<quint32>("size");
    QTest::addColumn<int>("graceMs");
    QTest::newRow("one frame") << 30u << 0;
    QTest::newRow("three banks") << 45000u << 0;
    QTest::newRow("three banks, grace") << 45000u << 40;
}

void tst_PacingLine::fixedPaceKeepsEveryWait()
{
    QFETCH(quint32, size);
    QFETCH(int, graceMs);
    const Image image = MakeImage(size);
    const LineTiming timing{Pace::Fixed, std::chrono::milliseconds(graceMs)};

    UpdateRig expected({}, InstantDevice(), timing);
    QCOMPARE(expected.run(image), UpdateOutcome::Flashed);

    int master = -1;
    int slave = -1;
    char name[128] = {};
    QVERIFY(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
    DeviceModel device({}, InstantDevice());
    const auto origin = std::chrono::steady_clock::now();
    DeviceServer server(device, master, origin);
    std::thread serving([&] { server.run(); });

    UpdateOutcome outcome = UpdateOutcome::Cancelled;
    std::vector<DeviceTime> written;
    {
        SerialPort port;
        StampingLine line(port);
        WallClock clock;
        RecordingOutputs out;
        StatusBytes status;
        if (port.Open(QString::fromLocal8Bit(name)) && port.Configure(300)) {
            BootSession session(line, clock, out, status, 0, timing);
            outcome = RunUpdate(session, image, kDefaultStartAddress);
        }
        for (const auto at : line.written)
            written.push_back(std::chrono::duration_cast<DeviceTime>(at - origin));
    }
    server.stop();
    serving.join();
    ::close(slave);
    ::close(master);

    QCOMPARE(outcome, UpdateOutcome::Flashed);
    QVERIFY(device.readFlash(kDefaultStartAddress, size) == ImageBytes(image));
    // The same bytes in the same order as the update in virtual time.
    const auto &arrived = device.requests();
    QCOMPARE(arrived.size(), expected.requests().size());
    for (std::size_t i = 0; i < arrived.size(); ++i)
        QCOMPARE(arrived[i].bytes, expected.requests()[i]);
    // No request reaches the device before the previous one's wait has passed,
    // give or take 0.1 ms of stamping. The wait is counted from when the tool
    // began sending the previous request, not from when the device stamped it: a
    // pseudo-terminal hands bytes over through a kernel worker, which on a
    // busy machine runs milliseconds late, and such a late stamp would make
    // the next gap look short through no doing of the tool's. Early sending
    // can only make the arrival earlier, so it is caught all the same.
    QCOMPARE(written.size(), arrived.size());
    for (std::size_t i = 1; i < arrived.size(); ++i) {
        const RequestCode previous = RequestCode(quint8(arrived[i - 1].bytes.at(FrameOffset::kCode)));
        const DeviceTime since = arrived[i].at - written[i - 1];
        const DeviceTime least = ReplyWait(previous) - 100us;
        QVERIFY2(since >= least,
                 qPrintable(QStringLiteral("request %1 came %2 us after request %3 (%4) began, which waits %5 ms "
                                           "(%6 us after that one came)")
                                .arg(i)
                                .arg(since.count())
                                .arg(i - 1)
                                .arg(QString::fromLatin1(arrived[i - 1].bytes.toHex(' ')))
                                .arg(ReplyWait(previous).count())
                                .arg((arrived[i].at - arrived[i - 1].at).count())));
    }
}

void tst_PacingLine::wallClockWaitCalledOff_data()
{
    QTest::addColumn<bool>("toDeadline");
    QTest::newRow("sleep") << false;
    QTest::newRow("sleepUntil") << true;
}

void tst_PacingLine::wallClockWaitCalledOff()
{
    QFETCH(bool, toDeadline);
    WallClock clock;
    const auto wait = [&] {
        if (toDeadline)
            clock.sleepUntil(clock.now() + 60s);
        else
            clock.sleep(60s);
    };
    // Called off during the wait: it ends then, not a minute later (the
    // test's own time limit would catch a wait that ran on).
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        clock.cancel();
    });
    QVERIFY_THROWS_EXCEPTION(UpdateCancelled, wait());
    stopper.join();
    // Called off already: even a wait with nothing left to wait ends the update.
    if (toDeadline)
        QVERIFY_THROWS_EXCEPTION(UpdateCancelled, clock.sleepUntil(clock.now() - 1s));
    else
        QVERIFY_THROWS_EXCEPTION(UpdateCancelled, clock.sleep(0ms));
}

QTEST_GUILESS_MAIN(tst_PacingLine)
#include "tst_pacingline.moc"
