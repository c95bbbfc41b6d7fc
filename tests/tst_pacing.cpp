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

QTEST_GUILESS_MAIN(tst_Pacing)
#include "tst_pacing.moc"
