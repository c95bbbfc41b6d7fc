#include "bootsession.h"
#include "crc16.h"
#include "devicemodel.h"
#include "image.h"
#include "protocol.h"
#include "recordingoutputs.h"
#include "sequence.h"
#include "virtualline.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace quillmar;

Q_DECLARE_METATYPE(quillmar::DeviceFaults)

namespace {

constexpr quint32 kDefaultAddress = 0x0800C800;
const QString kFlashed = QStringLiteral("контроллер прошит");
const QString kNoAnswer = QStringLiteral("Нет ответа на запрос");

Image makeImage(quint32 size, quint32 seed = 7)
{
    Image image;
    QRandomGenerator rng(seed);
    for (quint32 i = 0; i < size; ++i)
        image.ImageBuffer[i] = quint8(rng.bounded(256));
    image.ImageSize = size;
    image.ImageCrc = Crc16(image.data(), size);
    return image;
}

QByteArray imageBytes(const Image &image)
{
    return QByteArray(reinterpret_cast<const char *>(image.data()), image.ImageSize);
}

// One update's world in virtual time: device, line, outputs, status bytes.
struct Rig
{
    explicit Rig(DeviceFaults faults = {}, DeviceTiming timing = {})
        : device(faults, timing), line(device), session(line, line, out, status, 0)
    {
    }

    UpdateOutcome run(const Image &image, quint32 address = kDefaultAddress)
    {
        return RunUpdate(session, image, address);
    }

    QList<QByteArray> sent(RequestCode code) const
    {
        QList<QByteArray> frames;
        for (const QByteArray &w : line.writes())
            if (RequestCode(quint8(w.at(2))) == code)
                frames << w;
        return frames;
    }
    int polls() const { return int(sent(RequestCode::GetStatus).size()); }

    DeviceModel device;
    VirtualLine line;
    RecordingOutputs out;
    StatusBytes status;
    BootSession session;
};

quint32 be32(const QByteArray &b, int at)
{
    return quint32(quint8(b[at])) << 24 | quint32(quint8(b[at + 1])) << 16 | quint32(quint8(b[at + 2])) << 8
         | quint8(b[at + 3]);
}

} // namespace

class tst_Update : public QObject
{
    Q_OBJECT

private slots:
    void workedTrace();
    void bankLayout_data();
    void bankLayout();
    void failures_data();
    void failures();
    void outcomeTable();
    void imagePastTheAddressSpaceSendsNothing();
    void unansweredDataFrameEndsBankSilently();
    void lateReplyIsPurgedBeforeNextRequest();
    void staleStatusNeverEndsAWait();
    void shiftedVerdictReply_data();
    void shiftedVerdictReply();
};

void tst_Update::workedTrace()
{
    Rig rig;
    const Image image = makeImage(100);
    rig.run(image);

    const QByteArray crc = QByteArray::number(image.ImageCrc, 16).rightJustified(4, '0');
    const QByteArray data = imageBytes(image).toHex();
    const QList<QByteArray> expected = {
        "010001",
        "010007",
        "010002" + crc + "0800c80000000064",
        "010003e55a",
        "010007",
        "010007",
        "010004000800c80000000064",
        "0100050000000032" + data.mid(0, 100),
        "0100050000003232" + data.mid(100, 100),
        "0100050000006400",
        "01000600",
        "010007",
        "010007",
        "010008",
        "010007",
    };
    QList<QByteArray> written;
    for (const QByteArray &w : rig.line.writes())
        written << w.toHex();
    QCOMPARE(written, expected);
    QCOMPARE(rig.out.lines, (QStringList{"Перешли в бут", "Передача параметров: Ок", "Память очищена", "Идет запись",
                                         "Сектор 1  Адрес 0x800C800", "CRC сошлось", kFlashed}));
    QCOMPARE(rig.out.bar.maximum(), 100);
    QCOMPARE(rig.out.bar.position(), 100);
    QCOMPARE(rig.out.advanced, 150);
    // 500 start, 20+1100 boot, 20 params, 1000+1100 erase, 100 slot, 20+3*10+2000
    // bank, 2*100 slots, 200+200 verify, 100 verdict.
    QCOMPARE(rig.line.slept(), std::chrono::milliseconds(6590));
}

void tst_Update::bankLayout_data()
{
    // Each bank as "address slot length frames last-n".
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QStringList>("banks");
    QTest::newRow("45000 bytes") << 45000u
                                 << QStringList{"800C800 0 20480 410 30", "8011800 1 20480 410 30",
                                                "8016800 0 4040 81 40"};
    QTest::newRow("two full banks and an empty one")
        << 40960u << QStringList{"800C800 0 20480 410 30", "8011800 1 20480 410 30", "8016800 0 0 1 0"};
    QTest::newRow("one full bank") << 20480u << QStringList{"800C800 0 20480 410 30", "8011800 1 0 1 0"};
    QTest::newRow("under one frame") << 30u << QStringList{"800C800 0 30 1 30"};
    QTest::newRow("multiple of 50") << 20000u << QStringList{"800C800 0 20000 401 0"};
    QTest::newRow("one byte") << 1u << QStringList{"800C800 0 1 1 1"};
}

void tst_Update::bankLayout()
{
    QFETCH(quint32, size);
    QFETCH(QStringList, banks);
    Rig rig;
    const Image image = makeImage(size);
    QCOMPARE(rig.run(image), UpdateOutcome::Flashed);

    QStringList seen;
    QStringList sectors;
    QString current;
    int frames = 0;
    int lastN = -1;
    for (const QByteArray &w : rig.line.writes()) {
        switch (RequestCode(quint8(w[2]))) {
        case RequestCode::BankBegin:
            current = QStringLiteral("%1 %2 %3").arg(be32(w, 4), 0, 16).arg(int(w[3])).arg(be32(w, 8)).toUpper();
            frames = 0;
            break;
        case RequestCode::BankData:
            ++frames;
            lastN = quint8(w[7]);
            QCOMPARE(w.size(), 8 + lastN);
            break;
        case RequestCode::BankEnd:
            seen << QStringLiteral("%1 %2 %3").arg(current).arg(frames).arg(lastN);
            break;
        default:
            break;
        }
    }
    QCOMPARE(seen, banks);
    for (int i = 0; i < banks.size(); ++i)
        sectors << QStringLiteral("Сектор %1  Адрес 0x%2").arg(i + 1).arg(banks[i].section(' ', 0, 0));
    QCOMPARE(rig.out.lines.filter("Сектор"), sectors);
    QCOMPARE(rig.out.bar.position(), qint32(size));
    QCOMPARE(rig.device.readFlash(kDefaultAddress, size), imageBytes(image));
}

void tst_Update::failures_data()
{
    QTest::addColumn<DeviceFaults>("faults");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<UpdateOutcome>("outcome");
    QTest::addColumn<QString>("lastLine");
    QTest::addColumn<int>("polls");
    QTest::addColumn<int>("elapsedMs"); // virtual time from start to the last line

    using F = DeviceFaults;
    using O = UpdateOutcome;
    const auto with = [](auto change) {
        F f;
        change(f);
        return f;
    };
    const quint32 oneBank = 30, twoBanks = 30000;

    QTest::newRow("success") << F{} << oneBank << O::Flashed << kFlashed << 6 << 6570;
    QTest::newRow("garbage after replies")
        << with([](F &f) { f.extraBytes = 12; }) << twoBanks << O::Flashed << kFlashed << 7 << 14690;
    // About 12 s: 11 polls a second apart before giving up.
    QTest::newRow("never enters boot loader") << with([](F &f) { f.neverEnterBoot = true; }) << oneBank
                                              << O::BootTimeout << "Превышено время ожидания 0" << 11 << 12620;
    QTest::newRow("one-byte status reply") << with([](F &f) { f.shortStatus = true; }) << oneBank << O::BootTimeout
                                           << "Превышено время ожидания 0" << 11 << 12620;
    QTest::newRow("SetParams unanswered") << with([](F &f) {
        f.silent = {RequestCode::SetParams, 0};
    }) << oneBank << O::ParamsNotAnswered << "Ошибка передачи параметров"
                                          << 1 << 1650;
    QTest::newRow("never erases") << with([](F &f) { f.neverErase = true; }) << oneBank << O::EraseTimeout
                                  << "Превышено время ожидания 1" << 12 << 14740;
    QTest::newRow("slot 0 busy") << with([](F &f) { f.busyAlways = 0x01; }) << oneBank << O::Slot0Busy
                                 << "Превышено время ожидания 2" << 13 << 15840;
    QTest::newRow("slot 1 busy") << with([](F &f) { f.busyAlways = 0x02; }) << twoBanks << O::Slot1Busy
                                 << "Превышено время ожидания 3" << 14 << 22060;
    QTest::newRow("slot 0 stuck after its bank") << with([](F &f) { f.busyAfterCommit = 0x01; }) << oneBank
                                                 << O::Slot0BusyAtEnd << "Превышено время ожидания 4" << 14 << 17970;
    QTest::newRow("slot 1 stuck after its bank") << with([](F &f) { f.busyAfterCommit = 0x02; }) << twoBanks
                                                 << O::Slot1BusyAtEnd << "Превышено время ожидания 5" << 16 << 26190;
    QTest::newRow("VerifyCrc unanswered") << with([](F &f) {
        f.silent = {RequestCode::VerifyCrc, 0};
    }) << oneBank << O::CrcNotAnswered << "CRC не ответил"
                                          << 5 << 6480;
    QTest::newRow("check never ends") << with([](F &f) { f.checkNeverEnds = true; }) << oneBank << O::VerdictTimeout
                                      << "Превышено время ожидания 6" << 16 << 8670;
    QTest::newRow("wrong CRC") << with([](F &f) { f.wrongCrc = true; }) << oneBank << O::CrcMismatch << "CRC неверный"
                               << 6 << 6570;
    QTest::newRow("silent mid-bank") << with([](F &f) { f.silentAfter = 30; }) << twoBanks << O::Slot1Busy
                                     << "Превышено время ожидания 3" << 14 << 16320;
}

void tst_Update::failures()
{
    QFETCH(DeviceFaults, faults);
    QFETCH(quint32, size);
    QFETCH(UpdateOutcome, outcome);
    QFETCH(QString, lastLine);
    QFETCH(int, polls);
    QFETCH(int, elapsedMs);
    Rig rig(faults);
    QCOMPARE(rig.run(makeImage(size)), outcome);
    QCOMPARE(rig.out.lines.last(), lastLine);
    QCOMPARE(rig.polls(), polls);
    QCOMPARE(rig.out.lines.contains(kFlashed), outcome == UpdateOutcome::Flashed);
    QCOMPARE(std::chrono::duration_cast<std::chrono::milliseconds>(rig.line.now()).count(), elapsedMs);
}

void tst_Update::outcomeTable()
{
    // Scripts match on these words, so each is distinct and plain; only a
    // confirmed flash ends with the success line.
    QSet<QString> words;
    for (UpdateOutcome o : AllOutcomes()) {
        const QString word = OutcomeWord(o);
        QVERIFY2(QRegularExpression(QStringLiteral("^[a-z0-9_]+$")).match(word).hasMatch(), qPrintable(word));
        words.insert(word);
        QCOMPARE(OutcomeLogLines(o).contains(kFlashed), o == UpdateOutcome::Flashed);
    }
    QCOMPARE(words.size(), AllOutcomes().size());
}

void tst_Update::imagePastTheAddressSpaceSendsNothing()
{
    Rig rig;
    // 0xFFFFF000 is what the operator's -4096 stands for; the second bank would
    // wrap round to 0x00004000.
    QCOMPARE(rig.run(makeImage(30000), 0xFFFFF000), UpdateOutcome::AddressOverflow);
    QVERIFY(rig.line.writes().empty());
    QVERIFY(rig.out.lines.isEmpty());
    // Up to the very last byte is still within reach.
    QCOMPARE(rig.run(makeImage(4096), 0xFFFFF000), UpdateOutcome::Flashed);
}

void tst_Update::unansweredDataFrameEndsBankSilently()
{
    DeviceFaults faults;
    faults.silent = {RequestCode::BankData, 2};
    Rig rig(faults);
    QCOMPARE(rig.run(makeImage(30000)), UpdateOutcome::CrcMismatch);
    // The first bank is never committed, so its sector line is missing and the
    // counter stays at 1; the second bank still goes.
    QCOMPARE(rig.sent(RequestCode::BankEnd).size(), 1);
    QCOMPARE(rig.out.lines.filter("Сектор"), QStringList{"Сектор 1  Адрес 0x8011800"});
    QVERIFY(!rig.out.lines.contains(kNoAnswer));
    // The log keeps quiet about it; front ends that want to say more are told.
    QCOMPARE(rig.out.lostFrames, QStringList{"1 0x800c800 50"});
}

void tst_Update::lateReplyIsPurgedBeforeNextRequest()
{
    // The first erase poll is answered only after the tool stopped reading, with
    // the status of that moment (not yet erased). Had it been read as the next
    // poll's answer, the erase wait would need a third poll.
    DeviceFaults faults;
    faults.late = {RequestCode::GetStatus, 2};
    DeviceTiming timing;
    timing.eraseTime = std::chrono::milliseconds(1500);
    Rig rig(faults, timing);
    QCOMPARE(rig.run(makeImage(30)), UpdateOutcome::Flashed);
    QCOMPARE(rig.out.lines.count(kNoAnswer), 1);
    QCOMPARE(rig.out.lines.indexOf("Память очищена"), rig.out.lines.indexOf(kNoAnswer) + 1);
    QCOMPARE(rig.polls(), 7);
    QCOMPARE(rig.out.lines.last(), kFlashed);
}

void tst_Update::staleStatusNeverEndsAWait()
{
    // A first update leaves the status bytes saying "boot loader running, flash
    // erased, CRC matched". A second one through an adapter whose status polls
    // are lost must not read those as the device's answers.
    StatusBytes status;
    RecordingOutputs out;
    const Image image = makeImage(30);
    {
        DeviceModel device;
        VirtualLine line(device);
        BootSession session(line, line, out, status, 0);
        QCOMPARE(RunUpdate(session, image, kDefaultAddress), UpdateOutcome::Flashed);
    }
    QCOMPARE(status.BootStatus & (BootRunning | FlashErased | CrcMatched), BootRunning | FlashErased | CrcMatched);

    DeviceFaults faults;
    faults.silent = {RequestCode::GetStatus, 0};
    DeviceModel device(faults);
    VirtualLine line(device);
    RecordingOutputs second;
    BootSession session(line, line, second, status, 0);
    QCOMPARE(RunUpdate(session, image, kDefaultAddress), UpdateOutcome::BootTimeout);
    QCOMPARE(second.lines.count(kNoAnswer), 11);
    QVERIFY(!second.lines.contains("Перешли в бут"));
}

void tst_Update::shiftedVerdictReply_data()
{
    // One stray byte arrives just ahead of the first verdict poll's reply,
    // while the check still runs: read as 00 80 30, the "check running" byte
    // lands where "CRC matched" belongs.
    QTest::addColumn<bool>("bankLost");
    QTest::addColumn<UpdateOutcome>("verdict");
    QTest::newRow("bank lost on the way") << true << UpdateOutcome::CrcMismatch;
    QTest::newRow("image intact") << false << UpdateOutcome::Flashed;
}

void tst_Update::shiftedVerdictReply()
{
    QFETCH(bool, bankLost);
    QFETCH(UpdateOutcome, verdict);
    DeviceFaults faults;
    faults.strayBefore = {RequestCode::GetStatus, 6};
    if (bankLost)
        faults.silent = {RequestCode::BankData, 1};
    DeviceTiming timing;
    timing.checkTime = std::chrono::milliseconds(500);
    Rig rig(faults, timing);
    const Image image = makeImage(30);
    QCOMPARE(rig.run(image), verdict);
    QCOMPARE(rig.out.lines.contains("CRC сошлось"), !bankLost);
    QCOMPARE(rig.device.readFlash(kDefaultAddress, 30) == imageBytes(image), !bankLost);
}

QTEST_GUILESS_MAIN(tst_Update)
#include "tst_update.moc"
