// How the update copes with a device that answers late, and reply pacing
// against fixed pacing, in virtual time.
#include "bootsession.h"
#include "crc16.h"
#include "devicemodel.h"
#include "image.h"
#include "recordingoutputs.h"
#include "sequence.h"
#include "virtualline.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>

using namespace quillmar;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(quillmar::DeviceFaults)
Q_DECLARE_METATYPE(quillmar::Pace)

namespace {

constexpr quint32 kAddress = 0x0800C800;

Image makeImage(quint32 size)
{
    Image image;
    QRandomGenerator rng(size);
    for (quint32 i = 0; i < size; ++i)
        image.ImageBuffer[i] = quint8(rng.bounded(256));
    image.ImageSize = size;
    image.ImageCrc = Crc16(image.data(), size);
    return image;
}

// One whole update in virtual time.
struct Rig
{
    Rig(DeviceFaults faults, DeviceTiming timing, LineTiming lineTiming)
        : device(faults, timing), line(device), session(line, line, out, status, 0, lineTiming)
    {
    }

    UpdateOutcome run(const Image &image) { return RunUpdate(session, image, kAddress); }

    const std::vector<QByteArray> &requests() const { return line.writes(); }
    int count(RequestCode code) const
    {
        return int(std::count_if(requests().begin(), requests().end(),
                                 [&](const QByteArray &w) { return RequestCode(quint8(w.at(2))) == code; }));
    }

    DeviceModel device;
    VirtualLine line;
    RecordingOutputs out;
    StatusBytes status;
    BootSession session;
};

// A device that needs no time for erasing, programming or checking, so that
// both paces see the same status replies and send the same polls.
DeviceTiming instantDevice()
{
    DeviceTiming t;
    t.eraseTime = 0ms;
    t.commitTime = 0ms;
    t.checkTime = 0ms;
    return t;
}

} // namespace

class tst_Pacing : public QObject
{
    Q_OBJECT

private slots:
    void heldDataReply_data();
    void heldDataReply();
    void replyPacingSendsTheSameRequestsSooner_data();
    void replyPacingSendsTheSameRequestsSooner();
    void faultsInBothPaces_data();
    void faultsInBothPaces();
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
    Rig rig({}, timing, {Pace::Fixed, std::chrono::milliseconds(graceMs)});
    const UpdateOutcome outcome = rig.run(makeImage(size));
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
    const Image image = makeImage(size);
    const QByteArray bytes(reinterpret_cast<const char *>(image.data()), qsizetype(size));

    Rig fixed({}, instantDevice(), {Pace::Fixed, 0ms});
    Rig reply({}, instantDevice(), {Pace::Reply, 0ms});
    QCOMPARE(fixed.run(image), UpdateOutcome::Flashed);
    QCOMPARE(reply.run(image), UpdateOutcome::Flashed);
    QVERIFY(reply.requests() == fixed.requests());
    QCOMPARE(reply.out.lines, fixed.out.lines);
    QVERIFY2(
        reply.line.now() < fixed.line.now(),
        qPrintable(QStringLiteral("%1 us against %2 us").arg(reply.line.now().count()).arg(fixed.line.now().count())));
    QVERIFY(reply.device.readFlash(kAddress, size) == bytes);
    QVERIFY(fixed.device.readFlash(kAddress, size) == bytes);
}

void tst_Pacing::faultsInBothPaces_data()
{
    QTest::addColumn<DeviceFaults>("faults");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<Pace>("pace");
    QTest::addColumn<UpdateOutcome>("outcome");

    using F = DeviceFaults;
    using O = UpdateOutcome;
    const auto with = [](auto change) {
        F f;
        change(f);
        return f;
    };
    struct Row
    {
        const char *name;
        F faults;
        quint32 size;
        O outcome;
    };
    const Row rows[] = {
        {"success", F{}, 30, O::Flashed},
        {"garbage after replies", with([](F &f) { f.extraBytes = 12; }), 30000, O::Flashed},
        {"never enters boot loader", with([](F &f) { f.neverEnterBoot = true; }), 30, O::BootTimeout},
        {"one-byte status reply", with([](F &f) { f.shortStatus = true; }), 30, O::BootTimeout},
        {"SetParams unanswered", with([](F &f) {
             f.silent = {RequestCode::SetParams, 0};
         }),
         30, O::ParamsNotAnswered},
        {"never erases", with([](F &f) { f.neverErase = true; }), 30, O::EraseTimeout},
        {"slot 1 busy", with([](F &f) { f.busyAlways = 0x02; }), 30000, O::Slot1Busy},
        {"slot 0 stuck after its bank", with([](F &f) { f.busyAfterCommit = 0x01; }), 30, O::Slot0BusyAtEnd},
        {"VerifyCrc unanswered", with([](F &f) {
             f.silent = {RequestCode::VerifyCrc, 0};
         }),
         30, O::CrcNotAnswered},
        {"check never ends", with([](F &f) { f.checkNeverEnds = true; }), 30, O::VerdictTimeout},
        {"wrong CRC", with([](F &f) { f.wrongCrc = true; }), 30, O::CrcMismatch},
        {"data frame lost", with([](F &f) {
             f.silent = {RequestCode::BankData, 2};
         }),
         30000, O::CrcMismatch},
        {"data reply late", with([](F &f) {
             f.late = {RequestCode::BankData, 3};
         }),
         30000, O::CrcMismatch},
        {"silent mid-bank", with([](F &f) { f.silentAfter = 30; }), 30000, O::Slot1Busy},
        {"stray byte ahead of the verdict, bank lost", with([](F &f) {
             f.strayBefore = {RequestCode::GetStatus, 6};
             f.silent = {RequestCode::BankData, 1};
         }),
         30, O::CrcMismatch},
    };
    for (const Row &r : rows)
        for (Pace pace : {Pace::Fixed, Pace::Reply})
            QTest::addRow("%s, %s", r.name, pace == Pace::Fixed ? "fixed" : "reply")
                << r.faults << r.size << pace << r.outcome;
}

void tst_Pacing::faultsInBothPaces()
{
    QFETCH(DeviceFaults, faults);
    QFETCH(quint32, size);
    QFETCH(Pace, pace);
    QFETCH(UpdateOutcome, outcome);
    Rig rig(faults, {}, {pace, 0ms});
    QCOMPARE(rig.run(makeImage(size)), outcome);
    QCOMPARE(rig.out.lines.last() == QStringLiteral("контроллер прошит"), outcome == UpdateOutcome::Flashed);
}

QTEST_GUILESS_MAIN(tst_Pacing)
#include "tst_pacing.moc"
