/*
 * Runs a station session against a simulated device and checks what it reports. Two Journal
 * objects turn slot events into text lines, one as the caller's own sink and one as an added
 * observer, so comparing two string lists compares both content and order. SomeImage and PlanOf
 * build the run plan that both tests start from. The first test opens the session, runs one update
 * through the virtual ports, then drives a slot's events by hand. The second opens against a mute
 * socket and cancels from the test thread.
 */
#include "crc16.h"
#include "devicemodel.h"
#include "image.h"
#include "outcome.h"
#include "recordsstore.h"
#include "silentsocket.h"
#include "stationsession.h"
#include "virtualline.h"
#include "virtualports.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <future>

using namespace quillmar;

namespace {

// Every event a slot tells, one line each, in a list the test holds.
class Journal : public SlotEvents
{
public:
    // Keeps a reference, not a copy, so the list must outlive each Journal writing to it. Several
    // journals may append to one list.
    explicit Journal(QStringList &lines) : m_lines(lines) {}

    // Only the text is kept; two messages that differ just in code or fields give the same line.
    void LogLine(const LogMessage &message) override { m_lines << "log " + message.text; }
    void setMaximum(qint32 maximum) override { m_lines << QStringLiteral("maximum %1").arg(maximum); }
    void setPosition(qint32 position) override { m_lines << QStringLiteral("position %1").arg(position); }
    void advance(qint32 n) override { m_lines << QStringLiteral("advance %1").arg(n); }
    void portOpened(const QString &portName) override { m_lines << "opened " + portName; }
    void dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset) override
    {
        m_lines << QStringLiteral("lost %1 %2 %3").arg(sectorNumber).arg(bankAddress).arg(offset);
    }
    void attemptEnded(const AttemptReport &report, bool retrying) override
    {
        // An empty recorded is written as -1, apart from 0 for false and 1 for true, so a missing
        // answer can't pass for a failed one.
        m_lines << QStringLiteral("attempt %1 %2 %3 recorded %4")
                       .arg(report.attempt)
                       .arg(OutcomeWord(report.outcome))
                       .arg(retrying)
                       .arg(report.recorded ? int(*report.recorded) : -1);
    }
    void stateChanged(SlotState state, const QString &port) override
    {
        m_lines << QStringLiteral("state %1 %2").arg(int(state)).arg(port);
    }
    void boardArrived(const BoardTicket &board) override { m_lines << QStringLiteral("board %1").arg(board.inRun); }
    void boardEnded(const BoardReport &report) override { m_lines << QStringLiteral("ended %1").arg(report.passed()); }
    void halted(const QString &why) override { m_lines << "halted " + why; }

private:
    QStringList &m_lines;
};

// The fixed seed gives the same 300 bytes on each run, so a failure can be repeated.
std::shared_ptr<const Image> SomeImage()
{
    auto image = std::make_shared<Image>();
    QRandomGenerator rng(1);
    for (quint32 i = 0; i < 300; ++i)
        image->ImageBuffer[i] = quint8(rng.bounded(256));
    image->ImageSize = 300;
    // The size has to be set first, as the checksum covers just that many bytes of the buffer.
    image->ImageCrc = Crc16(image->data(), image->ImageSize);
    return image;
}

RunPlan PlanOf(const RecordsLocation &records)
{
    RunPlan plan;
    plan.image = SomeImage();
    plan.startAddress = 0x0800C800;
    plan.station = StationSettings{{}, 1};
    plan.records = RecordsChoice{records, true};
    plan.base = NewFlashRecord();
    return plan;
}

} // namespace

class tst_StationSession : public QObject
{
    Q_OBJECT

private slots:
    void observerSeesEverySlotEvent_data();
    void observerSeesEverySlotEvent();
    void openCalledOffAgainstASilentServer();
};

void tst_StationSession::observerSeesEverySlotEvent_data()
{
    QTest::addColumn<bool>("records");
    QTest::addColumn<DeviceFaults>("faults");
    DeviceFaults lostParams;
    lostParams.silent = {RequestCode::SetParams, 1};
    QTest::newRow("no records") << false << DeviceFaults{};
    QTest::newRow("kept, retried") << true << lostParams;
}

// What the front end's renderer is told, an observer added in one line is
// told too, in the same order: an update's events, and a loop slot's.
void tst_StationSession::observerSeesEverySlotEvent()
{
    QFETCH(bool, records);
    QFETCH(DeviceFaults, faults);
    DeviceModel device(faults);
    VirtualLine line(device);
    VirtualPorts ports(line);
    QTemporaryDir dir;
    RecordsLocation where;
    if (records) {
        where.kind = RecordsLocation::Kind::Sqlite;
        where.path = dir.filePath(QStringLiteral("records.sqlite"));
    }
    // Declared before the session so that they are destroyed after it, since its observers write
    // to seen.
    QStringList shown, seen;
    StationSession session({.plan = PlanOf(where), .count = {}, .notice = {}, .withoutRecords = {}, .ports = &ports});
    // Each call of the factory makes a new Journal, yet all of them add to the one list.
    session.addObserver([&seen](const QString &) { return std::make_unique<Journal>(seen); });
    const SessionOpened opened = session.openAndWait();
    QVERIFY2(opened.ready, qPrintable(opened.refusal));
    QCOMPARE(session.keepsRecords(), records);

    const QList<AttemptReport> last = session.runOnce(
        {{kVirtualPort, "/dev/" + kVirtualPort, {}, "SN-1", "Zerlo"}},
        [&shown](const AdapterPort &) { return std::make_unique<Journal>(shown); }, line);
    // One port was given, so one report is expected, even in the row named as retried.
    QCOMPARE(last.size(), 1);
    QCOMPARE(last.first().outcome, UpdateOutcome::Flashed);
    QVERIFY(shown.contains("opened " + kVirtualPort));
    // Only the last attempt's line is checked: it ends in "recorded 1" with records kept, and in
    // "recorded -1" when the report's field is empty.
    QVERIFY2(shown.filter(QStringLiteral("attempt ")).last().endsWith(records ? "recorded 1" : "recorded -1"),
             qPrintable(shown.join(u'\n')));
    QCOMPARE(seen, shown);

    // Drops the run's lines so that the count below covers only the calls made by hand.
    shown.clear();
    seen.clear();
    const std::unique_ptr<SlotEvents> slot = session.eventsFor(QStringLiteral("A"), std::make_unique<Journal>(shown));
    slot->stateChanged(SlotState::Waiting, kVirtualPort);
    slot->boardArrived(BoardTicket{.inRun = 1, .onSlot = 1, .id = {}, .serial = "SN-1", .number = {}});
    slot->portOpened(kVirtualPort);
    slot->LogLine(LogMessage{.code = {}, .text = QStringLiteral("line"), .fields = {}});
    slot->setMaximum(3);
    slot->setPosition(1);
    slot->advance(2);
    slot->dataFrameLost(1, 0x0800C800, 8);
    const AttemptReport report{kVirtualPort, "SN-1", UpdateOutcome::CrcNotAnswered, 1, 0.5, {}};
    slot->attemptEnded(report, false);
    slot->boardEnded(BoardReport{.board = {}, .last = report});
    slot->halted(QStringLiteral("why"));
    // Eleven calls, one line each. Without this count, two lists lacking the same event would
    // still compare equal.
    QCOMPARE(shown.size(), 11);
    QCOMPARE(seen, shown);
    session.finishRecords();
}

// A records server that takes the connection and never answers holds the
// open until it is called off; called off, the open ends saying so rather
// than waiting out the connect time-out.
void tst_StationSession::openCalledOffAgainstASilentServer()
{
    QTemporaryDir dir;
    SilentSocket silent(dir.path());
    QVERIFY(silent.ok());
    QString error;
    // The host is a directory, which PostgreSQL clients take as the place of a Unix socket, so no
    // network is involved.
    const auto where = ParseRecordsLocation(QStringLiteral("postgresql://line@/flash?host=%1").arg(dir.path()), &error);
    QVERIFY2(where, qPrintable(error));
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir.path())); // the spool's folder
    RunPlan plan = PlanOf(*where);
    plan.numbering = BoardNumbering{.place = NumberPlace{0x0800C900, NumberFormat{}}, .pool = "p", .location = *where};
    StationSession session({.plan = plan, .count = {}, .notice = {}, .withoutRecords = {}, .ports = nullptr});
    // The callback may fire only once, as a second set_value would throw.
    std::promise<SessionOpened> done;
    session.open([&done](const SessionOpened &opened) { done.set_value(opened); });
    // Gives the open time to get under way, so that the cancel interrupts a wait.
    QTest::qSleep(200);
    session.cancel();
    // Blocks without running an event loop, so the result can't depend on events queued to this
    // thread.
    const SessionOpened opened = done.get_future().get();
    QVERIFY(!opened.ready);
    // The exact text tells a cancelled open from a failed connection, which would leave ready
    // false too.
    QCOMPARE(opened.refusal, QStringLiteral("stopped before the run began"));
}

QTEST_GUILESS_MAIN(tst_StationSession)
#include "tst_stationsession.moc"
