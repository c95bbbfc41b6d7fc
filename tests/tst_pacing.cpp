// How the update copes with a device that answers late, and reply pacing
// against fixed pacing, in virtual time. The fault table runs in both paces
// in tst_update.
#include "updaterig.h"

#include <QTest>

using namespace quillmar;
using namespace std::chrono_literals;

class tst_Pacing : public QObject
{
    Q_OBJECT

private slots:
    void heldDataReply_data();
    void heldDataReply();
    void replyPacingSendsTheSameRequestsSooner_data();
    void replyPacingSendsTheSameRequestsSooner();
    void fastPollsSendTheSameRequests_data();
    void fastPollsSendTheSameRequests();
    void fastPollsKeepEveryTimeOut_data();
    void fastPollsKeepEveryTimeOut();
    void fastPollsLogSilenceOnceASecond();
};

void tst_Pacing::heldDataReply_data()
{
    // A data frame's reply is read 10 ms after the request, for up to
    // 10 ms + grace. One reply comes `held` ms late (on top of the device's
    // 1 ms): answered in time, the update goes as usual; not, the bank ends at
    // that frame, fewer requests go out and the check finds the image wrong.
    QTest::addColumn<quint32>("size");
    QTest::addColumn<int>("k"); // which BankData reply is held
    QTest::addColumn<int>("heldMs");
    QTest::addColumn<int>("graceMs");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("commits"); // BankEnd requests

    struct Row
    {
        int heldMs, graceMs;
        bool answered;
    };
    const Row rows[] = {
        {15, 0, true}, {15, 40, true}, {35, 0, false}, {35, 40, true}, {60, 0, false}, {60, 40, false},
    };
    // Requests and commits of a clean update, and of one whose bank is cut
    // short at the k-th frame. With one frame to send, the bank that is never
    // committed costs one more status poll at the end, so the count is the same.
    struct Sample
    {
        quint32 size;
        int k;
        int requests, commits;
        int cutRequests, cutCommits;
    };
    const Sample images[] = {{30, 1, 13, 1, 13, 0}, {45000, 200, 919, 3, 708, 2}};
    for (const Sample &i : images)
        for (const Row &r : rows)
            QTest::addRow("%u bytes, frame %d held %d ms, grace %d", i.size, i.k, r.heldMs, r.graceMs)
                << i.size << i.k << r.heldMs << r.graceMs << r.answered << (r.answered ? i.requests : i.cutRequests)
                << (r.answered ? i.commits : i.cutCommits);
}

void tst_Pacing::heldDataReply()
{
    QFETCH(quint32, size);
    QFETCH(int, k);
    QFETCH(int, heldMs);
    QFETCH(int, graceMs);
    QFETCH(bool, answered);
    QFETCH(int, requests);
    QFETCH(int, commits);

    DeviceTiming timing;
    timing.held = {RequestCode::BankData, k};
    timing.heldBy = std::chrono::milliseconds(heldMs);
    UpdateRig rig({}, timing, {Pace::Fixed, std::chrono::milliseconds(graceMs)});
    const UpdateOutcome outcome = rig.run(MakeImage(size));
    QCOMPARE(rig.device.stalledReplies(), 1);
    QCOMPARE(outcome, answered ? UpdateOutcome::Flashed : UpdateOutcome::CrcMismatch);
    QCOMPARE(rig.out.lostFrames.isEmpty(), answered);
    QCOMPARE(int(rig.requests().size()), requests);
    QCOMPARE(rig.count(RequestCode::BankEnd), commits);
}

void tst_Pacing::replyPacingSendsTheSameRequestsSooner_data()
{
    QTest::addColumn<quint32>("size");
    QTest::newRow("one frame") << 30u;
    QTest::newRow("three banks") << 45000u;
}

void tst_Pacing::replyPacingSendsTheSameRequestsSooner()
{
    QFETCH(quint32, size);
    const Image image = MakeImage(size);
    const QByteArray bytes(reinterpret_cast<const char *>(image.data()), qsizetype(size));

    UpdateRig fixed({}, InstantDevice(), {Pace::Fixed, 0ms});
    UpdateRig reply({}, InstantDevice(), {Pace::Reply, 0ms});
    QCOMPARE(fixed.run(image), UpdateOutcome::Flashed);
    QCOMPARE(reply.run(image), UpdateOutcome::Flashed);
    QVERIFY(reply.requests() == fixed.requests());
    QCOMPARE(reply.out.lines, fixed.out.lines);
    QVERIFY2(
        reply.line.now() < fixed.line.now(),
        qPrintable(QStringLiteral("%1 us against %2 us").arg(reply.line.now().count()).arg(fixed.line.now().count())));
    QVERIFY(reply.device.readFlash(kDefaultStartAddress, size) == bytes);
    QVERIFY(fixed.device.readFlash(kDefaultStartAddress, size) == bytes);
}

namespace {

std::vector<QByteArray> AllBut(const std::vector<QByteArray> &requests, RequestCode code)
{
    std::vector<QByteArray> kept;
    for (const QByteArray &w : requests)
        if (RequestCode(quint8(w.at(2))) != code)
            kept.push_back(w);
    return kept;
}

qint64 Ms(Clock::Time t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
}

} // namespace

void tst_Pacing::fastPollsSendTheSameRequests_data()
{
    QTest::addColumn<quint32>("size");
    QTest::newRow("one frame") << 30u;
    QTest::newRow("three banks") << 45000u;
}

// A device that takes its real time to erase, program and check: polled every
// 20 ms it gets every other request as before, in the same order, and the
// update ends sooner.
void tst_Pacing::fastPollsSendTheSameRequests()
{
    QFETCH(quint32, size);
    const Image image = MakeImage(size);
    UpdateRig paced({}, {}, {Pace::Reply, 0ms});
    UpdateRig polled({}, {}, {Pace::Reply, 0ms, 20ms});
    QCOMPARE(paced.run(image), UpdateOutcome::Flashed);
    QCOMPARE(polled.run(image), UpdateOutcome::Flashed);
    QVERIFY(AllBut(polled.requests(), RequestCode::GetStatus) == AllBut(paced.requests(), RequestCode::GetStatus));
    QCOMPARE(polled.out.lines, paced.out.lines);
    QVERIFY(polled.device.readFlash(kDefaultStartAddress, size) == ImageBytes(image));
    QVERIFY2(polled.line.now() < paced.line.now(),
             qPrintable(QStringLiteral("%1 ms against %2 ms").arg(Ms(polled.line.now())).arg(Ms(paced.line.now()))));
}

void tst_Pacing::fastPollsKeepEveryTimeOut_data()
{
    // Every wait that can time out: polled every 20 ms, it gives up when the
    // same wait polled at its prescribed pause does, give or take one of the
    // faster polls.
    QTest::addColumn<DeviceFaults>("faults");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QString>("lastLine");
    const auto with = [](auto change) {
        DeviceFaults f;
        change(f);
        return f;
    };
    QTest::newRow("boot") << with([](DeviceFaults &f) { f.neverEnterBoot = true; }) << 30u
                          << "Превышено время ожидания 0";
    QTest::newRow("boot, silent device") << with([](DeviceFaults &f) { f.silentAfter = 1; }) << 30u
                                         << "Превышено время ожидания 0";
    QTest::newRow("erase") << with([](DeviceFaults &f) { f.neverErase = true; }) << 30u << "Превышено время ожидания 1";
    QTest::newRow("slot 0") << with([](DeviceFaults &f) { f.busyAlways = 0x01; }) << 30u
                            << "Превышено время ожидания 2";
    QTest::newRow("slot 1") << with([](DeviceFaults &f) { f.busyAlways = 0x02; }) << 30000u
                            << "Превышено время ожидания 3";
    QTest::newRow("slot 0 at the end") << with([](DeviceFaults &f) { f.busyAfterCommit = 0x01; }) << 30u
                                       << "Превышено время ожидания 4";
    QTest::newRow("slot 1 at the end") << with([](DeviceFaults &f) { f.busyAfterCommit = 0x02; }) << 30000u
                                       << "Превышено время ожидания 5";
    QTest::newRow("verdict") << with([](DeviceFaults &f) { f.checkNeverEnds = true; }) << 30u
                             << "Превышено время ожидания 6";
}

// One update with each log line's virtual time beside it.
struct TimedRun
{
    TimedRun(DeviceFaults faults, LineTiming timing)
        : device(faults, InstantDevice()), line(device), out(line), session(line, line, out, status, 0, timing)
    {
    }

    struct TimedOutputs : RecordingOutputs
    {
        explicit TimedOutputs(const Clock &c) : clock(c) {}
        void LogLine(const LogMessage &message) override
        {
            RecordingOutputs::LogLine(message);
            at << clock.now();
        }
        const Clock &clock;
        QList<Clock::Time> at;
    };

    // How long the wait that ended the update went on: from the line before
    // its time-out (the start, where none came before) to the time-out's.
    qint64 lastWaitMs() const
    {
        Clock::Time from{0};
        for (qsizetype i = out.lines.size() - 2; i >= 0; --i)
            if (out.lines.at(i) != QStringLiteral("Нет ответа на запрос")) {
                from = out.at.at(i);
                break;
            }
        return Ms(out.at.last() - from);
    }

    DeviceModel device;
    VirtualLine line;
    TimedOutputs out;
    StatusBytes status;
    BootSession session;
};

void tst_Pacing::fastPollsKeepEveryTimeOut()
{
    QFETCH(DeviceFaults, faults);
    QFETCH(quint32, size);
    QFETCH(QString, lastLine);
    const Image image = MakeImage(size);
    TimedRun paced(faults, {Pace::Reply, 0ms});
    TimedRun polled(faults, {Pace::Reply, 0ms, 20ms});
    const UpdateOutcome outcome = RunUpdate(paced.session, image, kDefaultStartAddress);
    QCOMPARE(RunUpdate(polled.session, image, kDefaultStartAddress), outcome);
    QCOMPARE(paced.out.lines.last(), lastLine);
    QCOMPARE(polled.out.lines.last(), lastLine);
    QVERIFY(AllBut(polled.line.writes(), RequestCode::GetStatus)
            == AllBut(paced.line.writes(), RequestCode::GetStatus));
    const qint64 pacedMs = paced.lastWaitMs();
    const qint64 polledMs = polled.lastWaitMs();
    constexpr qint64 kOnePoll = 20 + 10;
    QVERIFY2(polledMs >= pacedMs - kOnePoll && polledMs <= pacedMs + kOnePoll,
             qPrintable(QStringLiteral("polled every 20 ms: %1 ms; a second apart: %2 ms").arg(polledMs).arg(pacedMs)));
    QVERIFY(polled.line.writes().size() > paced.line.writes().size());
}

// A silent device polled every 20 ms: the first unanswered poll is logged at
// once, later ones at most once a second, and the wait still ends.
void tst_Pacing::fastPollsLogSilenceOnceASecond()
{
    DeviceFaults faults;
    faults.silentAfter = 1;
    UpdateRig polled(faults, InstantDevice(), {Pace::Reply, 0ms, 20ms});
    QCOMPARE(polled.run(MakeImage(30)), UpdateOutcome::BootTimeout);
    const auto noReply = int(polled.out.lines.count(QStringLiteral("Нет ответа на запрос")));
    QVERIFY2(noReply >= 1 && noReply <= 1 + Ms(polled.line.now()) / 1000,
             qPrintable(QStringLiteral("%1 lines in %2 ms").arg(noReply).arg(Ms(polled.line.now()))));
    QVERIFY(polled.polls() > 2 * noReply);
}

QTEST_GUILESS_MAIN(tst_Pacing)
#include "tst_pacing.moc"
