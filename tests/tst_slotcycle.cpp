// One slot of the automatic loop, cycle after cycle, against the device model
// in virtual time: boards arrive, are updated through the worker, and go.
#include "devicemodel.h"
#include "crc16.h"
#include "image.h"
#include "loglines.h"
#include "looprun.h"
#include "portopener.h"
#include "protocol.h"
#include "slotclock.h"
#include "slotcycle.h"
#include "slotevents.h"
#include "updaterig.h"
#include "virtualline.h"
#include "virtualports.h"
#include "wallclock.h"

#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <map>

using namespace quillmar;
using namespace std::chrono_literals;

namespace {

constexpr quint32 kAddress = 0x0800C800;
const QString kPort = kVirtualPort;
const QString kNoAnswer = QStringLiteral("Нет ответа на запрос");

// The line's time, with things to do when given moments have passed (a stop
// signal, an unplug), and cancellation as the wall clock has it.
class VirtualSlotClock : public SlotClock
{
public:
    explicit VirtualSlotClock(VirtualLine &line) : m_line(line) {}

    void at(std::chrono::milliseconds when, std::function<void()> action) { m_due.emplace(when, std::move(action)); }

    void sleep(std::chrono::milliseconds duration) override { sleepUntil(now() + duration); }
    void sleepUntil(Time deadline) override
    {
        throwIfCancelled();
        m_line.sleepUntil(deadline);
        while (!m_due.empty() && m_due.begin()->first <= m_line.now()) {
            const auto action = m_due.begin()->second;
            m_due.erase(m_due.begin());
            action();
        }
        throwIfCancelled();
    }
    Time now() const override { return m_line.now(); }
    void pause(std::chrono::milliseconds duration) override { sleep(duration); }
    void wake() override {}
    void cancelSlot() override { m_slotCancelled = true; }
    void resume() override { m_slotCancelled = false; }
    void cancelAll() override { m_allCancelled = true; }

private:
    void throwIfCancelled() const
    {
        if (m_slotCancelled || m_allCancelled)
            throw UpdateCancelled{};
    }

    VirtualLine &m_line;
    std::multimap<DeviceTime, std::function<void()>> m_due;
    bool m_slotCancelled = false;
    bool m_allCancelled = false;
};

// What the slot tells its front end, in order.
class RecordingEvents : public SlotEvents
{
public:
    void LogLine(const LogMessage &message) override { lines << message.text; }
    void setMaximum(qint32) override {}
    void setPosition(qint32) override {}
    void advance(qint32) override {}
    void attemptEnded(const AttemptReport &report, bool retrying) override
    {
        Q_UNUSED(retrying)
        attempts << report.outcome;
    }
    void stateChanged(SlotState state, const QString &port) override
    {
        Q_UNUSED(port)
        states << QString(SlotStateWord(state));
    }
    void boardArrived(const BoardTicket &board) override
    {
        arrived << board;
        states << QStringLiteral("board %1").arg(board.inRun);
    }
    void boardEnded(const BoardReport &report) override { ended << report; }
    void halted(const QString &why) override { halts << why; }

    QStringList lines;
    QStringList halts;
    QStringList states; // state words, and "board N" as each arrives
    QList<UpdateOutcome> attempts;
    QList<BoardTicket> arrived;
    QList<BoardReport> ended;
};

// One slot with its adapter, the boards behind it and a run round it.
struct Rig
{
    explicit Rig(DeviceBoards boards, DeviceFaults faults = {}, std::optional<int> count = std::nullopt,
                 quint32 imageSize = 3000, DeviceTiming timing = {})
        : image(MakeImage(imageSize)), device(faults, timing, boards), line(device), clock(line), ports(line),
          run(count), settings{image, kAddress, {}, 0, LoopSettings::kDefaultGap, false, std::nullopt},
          cycle(kPort, settings, run, clock, ports, events)
    {
        run.onChange([this] {
            if (run.cancelled())
                clock.cancelAll();
        });
        cycle.adapterAt(kPort, QStringLiteral("SN1"));
    }

    // Requests the tool wrote with this code, and when.
    QList<DeviceTime> sent(RequestCode code) const
    {
        QList<DeviceTime> times;
        for (const DeviceModel::Request &r : device.requests())
            if (r.bytes.size() >= 3 && RequestCode(quint8(r.bytes[2])) == code)
                times << r.at;
        return times;
    }
    QList<RequestCode> codesWritten() const
    {
        QList<RequestCode> codes;
        for (const QByteArray &w : line.writes())
            codes << RequestCode(quint8(w.at(2)));
        return codes;
    }
    QByteArray imageBytes() const { return ImageBytes(image); }
    // Every board reported flashed holds the image, and no board was reported twice.
    void verifyPassedBoardsHoldTheImage() const
    {
        const std::vector<QByteArray> flashes = device.boardFlashes();
        QCOMPARE(qsizetype(flashes.size()), events.ended.size());
        for (qsizetype i = 0; i < events.ended.size(); ++i)
            if (events.ended[i].passed())
                QVERIFY2(flashes[size_t(i)] == imageBytes(), qPrintable(QStringLiteral("board %1").arg(i + 1)));
    }

    Image image;
    DeviceModel device;
    VirtualLine line;
    VirtualSlotClock clock;
    VirtualPorts ports;
    RecordingEvents events;
    LoopRun run;
    LoopSettings settings;
    SlotCycle cycle;
};

DeviceBoards Boards(int count, std::chrono::milliseconds absent, std::chrono::milliseconds stay,
                    bool application = false, RequestSelector leaveOn = {})
{
    return DeviceBoards{count, absent, stay, application, leaveOn};
}

} // namespace

class tst_SlotCycle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void boardAfterBoard();
    void failedBoardWaitsForRemoval();
    void applicationBoardNeverEntered();
    void sameBoardAfterSilence_data();
    void sameBoardAfterSilence();
    void retryOnlyToTheSameBoard_data();
    void retryOnlyToTheSameBoard();
    void adapterBackUnderTheSameBoard();
    void stopSignals_data();
    void stopSignals();
    void triggered();
    void numberedBoards_data();
    void numberedBoards();
    void boardReplaced_data();
    void boardReplaced();
};

// Two boards in turn: each is found in its boot loader, flashed and waited
// out, and only then is the next one taken. The next comes 1 s after the
// first has gone, within the 2 s gap: its fresh boot loader tells it apart.
void tst_SlotCycle::boardAfterBoard()
{
    Rig rig(Boards(2, 1000ms, 1500ms), {}, 2);
    rig.cycle.run();

    QCOMPARE(rig.events.states, QStringList({"waiting", "board 1", "updating", "passed", "remove_board", "waiting",
                                             "board 2", "updating", "passed", "stopped"}));
    QCOMPARE(rig.events.ended.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(rig.events.ended[i].board.inRun, i + 1);
        QCOMPARE(rig.events.ended[i].board.onSlot, i + 1);
        QCOMPARE(rig.events.ended[i].last.outcome, UpdateOutcome::Flashed);
        QCOMPARE(rig.events.ended[i].last.port, kPort);
    }
    QCOMPARE(rig.cycle.passed(), 2);
    QCOMPARE(rig.cycle.failed(), 0);
    const std::vector<QByteArray> flashes = rig.device.boardFlashes();
    QCOMPARE(flashes.size(), size_t(2));
    QCOMPARE(flashes[0], rig.imageBytes());
    QCOMPARE(flashes[1], rig.imageBytes());

    // Entered once each, the first soon after it came; the polls between
    // updates are never logged.
    const QList<DeviceTime> enters = rig.sent(RequestCode::EnterBoot);
    QCOMPARE(enters.size(), 2);
    QVERIFY(enters[0] >= 1000ms);
    QVERIFY(enters[0] <= 1000ms + LoopSettings::kPollPeriod + 200ms + 500ms);
    QVERIFY(!rig.events.lines.contains(kNoAnswer));
    QCOMPARE(rig.events.lines.count(QStringLiteral("контроллер прошит")), 2);
}

// A board that fails stays failed while it is there: no second update
// starts until it has gone, however long that takes.
void tst_SlotCycle::failedBoardWaitsForRemoval()
{
    // The CRC check fails and the board leaves 3 s later; the next comes 2.5 s
    // after that, past the 2 s gap.
    DeviceFaults wrongCrc;
    wrongCrc.wrongCrc = true;
    Rig leaves(Boards(2, 2500ms, 3000ms), wrongCrc, 2);
    leaves.cycle.run();

    QCOMPARE(leaves.events.ended.size(), 2);
    QCOMPARE(leaves.events.ended[0].last.outcome, UpdateOutcome::CrcMismatch);
    QCOMPARE(leaves.cycle.failed(), 2);
    QCOMPARE(leaves.events.states.mid(0, 6),
             QStringList({"waiting", "board 1", "updating", "failed", "remove_board", "waiting"}));
    const QList<DeviceTime> enters = leaves.sent(RequestCode::EnterBoot);
    const QList<DeviceTime> checks = leaves.sent(RequestCode::VerifyCrc);
    QCOMPARE(enters.size(), 2);
    QVERIFY(enters[1] >= checks[0] + 3000ms + 2500ms);
    // While it stayed and after, only status polls went out.
    for (const DeviceModel::Request &r : leaves.device.requests())
        if (r.at > checks[0] && r.at < enters[1])
            QCOMPARE(RequestCode(quint8(r.bytes[2])), RequestCode::GetStatus);

    // The erase never ends; the board stays in its boot loader for good and
    // answers every poll, looking just like a new board: it is not started again.
    DeviceFaults neverErase;
    neverErase.neverErase = true;
    Rig stays(Boards(2, 1000ms, 1000ms), neverErase);
    stays.clock.at(120s, [&] { stays.run.stopTaking(); });
    stays.cycle.run();

    QCOMPARE(stays.events.ended.size(), 1);
    QCOMPARE(stays.events.ended[0].last.outcome, UpdateOutcome::EraseTimeout);
    QCOMPARE(stays.sent(RequestCode::EnterBoot).size(), 1);
    QCOMPARE(stays.events.states.mid(3), QStringList({"failed", "remove_board", "stopped"}));
}

// A board running its application never says it is in its boot loader, so
// the slot polls and never enters it, however long it waits.
void tst_SlotCycle::applicationBoardNeverEntered()
{
    Rig rig(Boards(1, 500ms, 1000ms, true));
    rig.clock.at(20s, [&] { rig.run.stopTaking(); });
    rig.cycle.run();

    const QList<RequestCode> codes = rig.codesWritten();
    QVERIFY(codes.size() >= 30);
    QCOMPARE(codes.count(RequestCode::GetStatus), codes.size());
    QVERIFY(rig.events.arrived.isEmpty());
    QCOMPARE(rig.events.states, QStringList({"waiting", "stopped"}));
    QVERIFY(rig.events.lines.isEmpty());
}

void tst_SlotCycle::sameBoardAfterSilence_data()
{
    QTest::addColumn<bool>("held"); // the poll's reply comes late, not at all
    QTest::addColumn<int>("silentMs");
    QTest::addColumn<int>("gapMs");

    QTest::newRow("one poll lost, shortest gap") << false << 0 << 1000;
    QTest::newRow("a poll answered past the gap") << true << 2600 << 2000;
}

// While a flashed board waits to be taken out, its polls go unanswered for a
// while (a lost reply, a reply held past the gap) and then it answers again.
// It still shows its verdict, so it is the same board: it is neither taken
// for the next one nor erased, and the next board is taken when it comes.
void tst_SlotCycle::sameBoardAfterSilence()
{
    QFETCH(bool, held);
    QFETCH(int, silentMs);
    QFETCH(int, gapMs);

    const DeviceBoards boards = Boards(2, 500ms, 5000ms);
    // Which poll is the first a second after the check: one of the removal
    // wait's, found from the same run without the fault (virtual time repeats).
    int removalPoll = 0;
    {
        Rig clean(boards, {}, 1);
        clean.cycle.run();
        const DeviceTime check = clean.sent(RequestCode::VerifyCrc).constFirst();
        for (const DeviceTime at : clean.sent(RequestCode::GetStatus))
            removalPoll += at <= check + 1000ms ? 1 : 0;
        ++removalPoll;
    }
    const RequestSelector poll{RequestCode::GetStatus, removalPoll};
    DeviceFaults faults;
    DeviceTiming timing;
    if (held) {
        timing.held = poll;
        timing.heldBy = std::chrono::milliseconds(silentMs);
    } else {
        faults.silent = poll;
    }
    Rig rig(boards, faults, 2, 3000, timing);
    rig.settings.gap = std::chrono::milliseconds(gapMs);
    rig.cycle.run();

    QCOMPARE(rig.events.ended.size(), 2);
    QCOMPARE(rig.events.ended[0].last.outcome, UpdateOutcome::Flashed);
    QCOMPARE(rig.events.ended[1].last.outcome, UpdateOutcome::Flashed);
    rig.verifyPassedBoardsHoldTheImage();
    // Board 2 was entered only once board 1 had left.
    const QList<DeviceTime> enters = rig.sent(RequestCode::EnterBoot);
    QCOMPARE(enters.size(), 2);
    QVERIFY(enters[1] >= rig.sent(RequestCode::VerifyCrc).constFirst() + 5000ms + 500ms);
}

void tst_SlotCycle::retryOnlyToTheSameBoard_data()
{
    QTest::addColumn<int>("stayMs");
    QTest::addColumn<bool>("swappedAtVerdict"); // the board goes as it answers its verdict, another comes
    QTest::addColumn<QList<UpdateOutcome>>("attempts");

    // A data frame is lost the first time, so the first attempt fails its check.
    // The board still shows its erase, so the retry starts; the board leaves
    // during it, which ends it before anything reaches the next board.
    QTest::newRow("the board leaves: the retry ends, the next is a board of its own")
        << 800 << false << QList<UpdateOutcome>{UpdateOutcome::CrcMismatch, UpdateOutcome::BoardReplaced};
    QTest::newRow("the board stays: retried, flashed")
        << 60000 << false << QList<UpdateOutcome>{UpdateOutcome::CrcMismatch, UpdateOutcome::Flashed};
    // The first reply after the verdict comes from a board with nothing erased.
    QTest::newRow("another board by the retry: not retried")
        << 60000 << true << QList<UpdateOutcome>{UpdateOutcome::CrcMismatch};
}

// A retry goes only to the board whose attempt failed: one that still shows
// its erase, and answers every poll until the retry's own erase. Another
// board put in its place is never flashed, nor reported, in the first one's
// name.
void tst_SlotCycle::retryOnlyToTheSameBoard()
{
    QFETCH(int, stayMs);
    QFETCH(bool, swappedAtVerdict);
    QFETCH(QList<UpdateOutcome>, attempts);

    DeviceFaults faults;
    faults.silent = RequestSelector{RequestCode::BankData, 10};
    RequestSelector leaveOn;
    if (swappedAtVerdict) {
        // The verdict's poll: the first after the check, counted as the board
        // sees them (from its arrival), found from the same run with the
        // board staying (virtual time repeats).
        Rig stays(Boards(1, 300ms, 60s), faults, 1);
        stays.cycle.run();
        const DeviceTime check = stays.sent(RequestCode::VerifyCrc).constFirst();
        int polls = 0;
        for (const DeviceTime at : stays.sent(RequestCode::GetStatus))
            polls += at >= stays.device.arrivals().front() && at <= check ? 1 : 0;
        leaveOn = RequestSelector{RequestCode::GetStatus, polls + 1};
    }
    Rig rig(Boards(2, 300ms, std::chrono::milliseconds(stayMs), false, leaveOn), faults, 1);
    rig.settings.station.retries = 1;
    rig.cycle.run();

    QCOMPARE(rig.events.attempts, attempts);
    QCOMPARE(rig.events.ended.size(), 1);
    QCOMPARE(rig.events.ended[0].last.outcome, attempts.constLast());
    QCOMPARE(rig.device.boardFlashes().front() == rig.imageBytes(), attempts.constLast() == UpdateOutcome::Flashed);
    // Nothing was ever started on the second board.
    QVERIFY(rig.device.boardFlashes().size() == 1 || rig.device.boardFlashes()[1].isEmpty());
}

// The adapter is pulled out during an update and plugged back while the
// board stays in the fixture: its update is lost, and the board it still is
// waits to be taken out; it is not counted, nor updated, a second time.
void tst_SlotCycle::adapterBackUnderTheSameBoard()
{
    Rig rig(Boards(1, 500ms, 5000ms), {}, std::nullopt, 45000);
    rig.clock.at(4000ms, [&] { rig.cycle.adapterGone(); });
    rig.clock.at(6000ms, [&] { rig.cycle.adapterAt(QStringLiteral("ttyACM1"), QStringLiteral("SN1")); });
    rig.clock.at(40s, [&] { rig.run.stopTaking(); });
    rig.cycle.run();

    QCOMPARE(rig.events.ended.size(), 1);
    QCOMPARE(rig.events.ended[0].last.outcome, UpdateOutcome::PortLost);
    QCOMPARE(rig.sent(RequestCode::EnterBoot).size(), 1);
    QCOMPARE(rig.events.states.mid(rig.events.states.size() - 2), QStringList({"remove_board", "stopped"}));
}

void tst_SlotCycle::stopSignals_data()
{
    QTest::addColumn<int>("firstMs");
    QTest::addColumn<int>("secondMs"); // 0: no second stop
    QTest::addColumn<QList<UpdateOutcome>>("outcomes");
    QTest::addColumn<int>("boardsFlashed");

    // Board 1 arrives at 1 s and takes some 20 s; board 2 would come 2.5 s after its check.
    QTest::newRow("first, while waiting") << 500 << 0 << QList<UpdateOutcome>{} << 0;
    QTest::newRow("first, during an update: it finishes")
        << 5000 << 0 << QList<UpdateOutcome>{UpdateOutcome::Flashed} << 1;
    QTest::newRow("second, during the same update: called off")
        << 5000 << 6000 << QList<UpdateOutcome>{UpdateOutcome::Cancelled} << 0;
}

// The first stop takes no new board and lets the update running finish; a
// second calls it off at its next wait.
void tst_SlotCycle::stopSignals()
{
    QFETCH(int, firstMs);
    QFETCH(int, secondMs);
    QFETCH(QList<UpdateOutcome>, outcomes);
    QFETCH(int, boardsFlashed);

    Rig rig(Boards(2, 1000ms, 1500ms), {}, std::nullopt, 45000);
    rig.clock.at(std::chrono::milliseconds(firstMs), [&] { rig.run.stopTaking(); });
    if (secondMs)
        rig.clock.at(std::chrono::milliseconds(secondMs), [&] { rig.run.cancel(); });
    rig.cycle.run();

    QList<UpdateOutcome> ended;
    for (const BoardReport &r : rig.events.ended)
        ended << r.last.outcome;
    QCOMPARE(ended, outcomes);
    QCOMPARE(rig.events.states.constLast(), QStringLiteral("stopped"));
    QCOMPARE(rig.events.states.count(QStringLiteral("remove_board")), 0);
    int flashed = 0;
    for (const QByteArray &f : rig.device.boardFlashes())
        flashed += f == rig.imageBytes() ? 1 : 0;
    QCOMPARE(flashed, boardsFlashed);
    if (secondMs) {
        // Nothing more went out once the update was called off.
        QVERIFY(rig.device.requests().back().at <= std::chrono::milliseconds(secondMs));
    }
}

// Triggered: each trigger starts one update, whatever the board answers
// while waiting (here: it runs its application), and carries its id.
void tst_SlotCycle::triggered()
{
    // Each board leaves 200 ms after its check; the next is there at once.
    Rig rig(Boards(2, 0ms, 200ms, true));
    rig.settings.triggered = true;
    rig.cycle.trigger(QStringLiteral("A-1"));
    rig.cycle.trigger(QStringLiteral("A-2"));
    rig.cycle.triggersEnded();
    rig.cycle.run();

    QCOMPARE(rig.events.ended.size(), 2);
    QCOMPARE(rig.events.ended[0].board.id, QStringLiteral("A-1"));
    QCOMPARE(rig.events.ended[1].board.id, QStringLiteral("A-2"));
    QCOMPARE(rig.events.ended[0].last.outcome, UpdateOutcome::Flashed);
    QCOMPARE(rig.events.ended[1].last.outcome, UpdateOutcome::Flashed);
    const std::vector<QByteArray> flashes = rig.device.boardFlashes();
    QCOMPARE(flashes.size(), size_t(2));
    QCOMPARE(flashes[1], rig.imageBytes());
    // Nothing goes out while waiting for a trigger: the update comes first.
    QCOMPARE(rig.codesWritten().constFirst(), RequestCode::EnterBoot);
    QVERIFY(!rig.run.taking());
}

void tst_SlotCycle::numberedBoards_data()
{
    QTest::addColumn<int>("stayMs");
    QTest::addColumn<QList<UpdateOutcome>>("attempts");
    // The first board's first attempt loses a data frame and fails its check.
    QTest::newRow("the first board stays: its retry keeps its number")
        << 60000 << QList<UpdateOutcome>{UpdateOutcome::CrcMismatch, UpdateOutcome::Flashed, UpdateOutcome::Flashed};
    QTest::newRow("the first board fails and leaves during its retry: the next gets the next number")
        << 800
        << QList<UpdateOutcome>{UpdateOutcome::CrcMismatch, UpdateOutcome::BoardReplaced, UpdateOutcome::Flashed};
}

// Boards numbered from a pool of one-digit numbers starting at 8: the first
// two boards get 8 and 9 in their flash, under their own image's CRC, and a
// retry keeps its board's number. The third board finds the pool used up:
// the slot stops taking boards and never touches it.
void tst_SlotCycle::numberedBoards()
{
    QFETCH(int, stayMs);
    QFETCH(QList<UpdateOutcome>, attempts);
    constexpr quint32 kPlace = 100;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    DeviceFaults faults;
    faults.silent = RequestSelector{RequestCode::BankData, 10};
    Rig rig(Boards(3, 1000ms, std::chrono::milliseconds(stayMs)), faults);
    rig.image.ImageBuffer[kPlace] = 0xFF;
    rig.image.ImageCrc = Crc16(rig.image.data(), rig.image.ImageSize);
    rig.settings.station.retries = 1;
    RecordsLocation records;
    records.kind = RecordsLocation::Kind::Sqlite;
    records.path = dir.filePath(QStringLiteral("numbers.sqlite"));
    const BoardNumbering numbering{NumberPlace{kAddress + kPlace, *ParseNumberFormat(QStringLiteral("ascii:1"))},
                                   QStringLiteral("pool"), records};
    QVERIFY(!PreparePool(numbering, 8));
    rig.settings.numbering = numbering;
    // Should the slot never stop by itself, the test still ends, and fails.
    rig.clock.at(600s, [&] { rig.run.stopTaking(); });
    rig.cycle.run();

    QCOMPARE(rig.events.attempts, attempts);
    QCOMPARE(rig.events.ended.size(), 2);
    const std::vector<QByteArray> flashes = rig.device.boardFlashes();
    for (int i = 0; i < 2; ++i) {
        const char digit = char('8' + i);
        QCOMPARE(rig.events.ended[i].board.number, std::optional<quint64>(8 + i));
        QByteArray numbered = rig.imageBytes();
        numbered[kPlace] = digit;
        const quint16 crc = Crc16(reinterpret_cast<const quint8 *>(numbered.constData()), quint32(numbered.size()));
        QVERIFY(rig.events.lines.contains(BoardNumberedLine(8 + i, kAddress + kPlace, crc).text));
        if (rig.events.ended[i].passed())
            QVERIFY2(flashes[size_t(i)] == numbered, qPrintable(QStringLiteral("board %1").arg(i + 1)));
    }
    QCOMPARE(rig.events.halts, QStringList{QStringLiteral(
                                   "numbers unavailable: pool \"pool\" is used up: ascii:1 holds numbers up to 9")});
    QCOMPARE(rig.cycle.halted(), rig.events.halts.constFirst());
    QVERIFY(flashes.size() == 2 || flashes[2].isEmpty());
    QCOMPARE(rig.events.states.constLast(), QStringLiteral("stopped"));
}

void tst_SlotCycle::boardReplaced_data()
{
    QTest::addColumn<RequestSelector>("leaveOn"); // the first board goes as it answers this
    QTest::addColumn<int>("lostFrame");           // a data frame lost first: 0 none
    QTest::addColumn<int>("retries");
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<QList<UpdateOutcome>>("attempts");

    // The 3000-byte image goes in 60 data frames an attempt.
    const RequestSelector midBank{RequestCode::BankData, 10};
    const RequestSelector afterBankEnd{RequestCode::BankEnd, 1};
    const RequestSelector beforeVerdict{RequestCode::VerifyCrc, 1};
    const QList<UpdateOutcome> replaced{UpdateOutcome::BoardReplaced, UpdateOutcome::Flashed};
    for (const int retries : {0, 1}) {
        for (const bool numbered : {false, true}) {
            const QString how = QStringLiteral(", %1 retries%2").arg(retries).arg(numbered ? ", numbered" : "");
            QTest::newRow(qPrintable("gone mid-bank" + how)) << midBank << 0 << retries << numbered << replaced;
            QTest::newRow(qPrintable("gone after the bank's end" + how))
                << afterBankEnd << 0 << retries << numbered << replaced;
            QTest::newRow(qPrintable("gone before the verdict" + how))
                << beforeVerdict << 0 << retries << numbered << replaced;
        }
    }
    // The first attempt loses a frame and fails its check with the board
    // still there; the board goes during the retry.
    const QList<UpdateOutcome> inRetry{UpdateOutcome::CrcMismatch, UpdateOutcome::BoardReplaced,
                                       UpdateOutcome::Flashed};
    QTest::newRow("gone mid-bank in the retry")
        << RequestSelector{RequestCode::BankData, 70} << 10 << 1 << false << inRetry;
    QTest::newRow("gone mid-bank in the retry, numbered")
        << RequestSelector{RequestCode::BankData, 70} << 10 << 1 << true << inRetry;
}

// A board leaves during its update and the next, a blank one in a fresh boot
// loader, arrives 300 ms later and answers the polls meant for the first. The
// first board is failed as replaced, and never retried onto the second: the
// second is a board of its own, with the next board number and serial
// number, taken at once (no removal waited for) and flashed. No board is
// reported passed unless its flash holds its own image, and the run of two
// boards ends by itself.
void tst_SlotCycle::boardReplaced()
{
    QFETCH(RequestSelector, leaveOn);
    QFETCH(int, lostFrame);
    QFETCH(int, retries);
    QFETCH(bool, numbered);
    QFETCH(QList<UpdateOutcome>, attempts);
    constexpr quint32 kPlace = 100;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    DeviceFaults faults;
    if (lostFrame)
        faults.silent = RequestSelector{RequestCode::BankData, lostFrame};
    Rig rig(Boards(3, 300ms, 60s, false, leaveOn), faults, 2);
    rig.settings.station.retries = retries;
    rig.image.ImageBuffer[kPlace] = 0xFF;
    rig.image.ImageCrc = Crc16(rig.image.data(), rig.image.ImageSize);
    if (numbered) {
        RecordsLocation records;
        records.kind = RecordsLocation::Kind::Sqlite;
        records.path = dir.filePath(QStringLiteral("numbers.sqlite"));
        const BoardNumbering numbering{NumberPlace{kAddress + kPlace, *ParseNumberFormat(QStringLiteral("ascii:1"))},
                                       QStringLiteral("pool"), records};
        QVERIFY(!PreparePool(numbering, 1));
        rig.settings.numbering = numbering;
    }
    rig.clock.at(600s, [&] { rig.run.stopTaking(); });
    rig.cycle.run();

    QCOMPARE(rig.events.attempts, attempts);
    QCOMPARE(rig.events.ended.size(), 2);
    QCOMPARE(rig.events.ended[0].last.outcome, UpdateOutcome::BoardReplaced);
    QCOMPARE(rig.events.ended[1].last.outcome, UpdateOutcome::Flashed);
    QCOMPARE(rig.events.lines.count(QStringLiteral("Плата заменена или перезапущена")), 1);
    QCOMPARE(rig.events.states, QStringList({"waiting", "board 1", "updating", "failed", "waiting", "board 2",
                                             "updating", "passed", "stopped"}));
    QVERIFY(rig.clock.now() < 600s);
    const std::vector<QByteArray> flashes = rig.device.boardFlashes();
    QVERIFY(flashes.size() >= 2);
    for (int i = 0; i < 2; ++i) {
        const BoardReport &board = rig.events.ended[i];
        QCOMPARE(board.board.inRun, i + 1);
        QCOMPARE(board.board.number, numbered ? std::optional<quint64>(i + 1) : std::nullopt);
        QByteArray own = rig.imageBytes();
        if (numbered)
            own[kPlace] = char('1' + i);
        if (board.passed())
            QVERIFY2(flashes[size_t(i)] == own, qPrintable(QStringLiteral("board %1").arg(i + 1)));
    }
    // Once replaced, the next board is entered within the gap and two polls
    // of its arrival.
    const QList<DeviceTime> enters = rig.sent(RequestCode::EnterBoot);
    QCOMPARE(enters.constLast() - rig.device.arrivals().at(1) <= rig.settings.gap + 2 * LoopSettings::kPollPeriod,
             true);
}

QTEST_GUILESS_MAIN(tst_SlotCycle)
#include "tst_slotcycle.moc"
