#include "crc16.h"
#include "devicemodel.h"
#include "image.h"
#include "bootsession.h"
#include "protocol.h"
#include "recordingoutputs.h"
#include "sequence.h"
#include "virtualline.h"

#include <QRandomGenerator>
#include <QTest>

using namespace quillmar;

Q_DECLARE_METATYPE(DeviceModel::Faults)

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
    explicit Rig(DeviceModel::Faults faults = {}, DeviceModel::Timing timing = {})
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
    void deviceThatNeverBootsCostsAboutTwelveSeconds();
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
        "010001", "010007",
        "010002" + crc + "0800c80000000064",
        "010003e55a", "010007",
        "010007",
        "010004000800c80000000064",
        "0100050000000032" + data.mid(0, 100),
        "0100050000003232" + data.mid(100, 100),
        "0100050000006400",
        "01000600",
        "010007", "010007",
        "010008", "010007",
    };
    QList<QByteArray> written;
    for (const QByteArray &w : rig.line.writes())
        written << w.toHex();
    QCOMPARE(written, expected);
    QCOMPARE(rig.out.lines, (QStringList{"Перешли в бут", "Передача параметров: Ок", "Память очищена",
                                         "Идет запись", "Сектор 1  Адрес 0x800C800", "CRC сошлось", kFlashed}));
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
    rig.run(image);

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
    QCOMPARE(rig.out.lines.last(), kFlashed);
    QCOMPARE(rig.out.bar.position(), qint32(size));
    QCOMPARE(rig.device.readFlash(kDefaultAddress, size), imageBytes(image));
}

void tst_Update::failures_data()
{
    QTest::addColumn<DeviceModel::Faults>("faults");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QString>("lastLine");
    QTest::addColumn<int>("polls");

    using F = DeviceModel::Faults;
    const auto with = [](auto change) { F f; change(f); return f; };
    const quint32 oneBank = 30, twoBanks = 30000;

    QTest::newRow("success") << F{} << oneBank << kFlashed << 6;
    QTest::newRow("garbage after replies") << with([](F &f) { f.extraBytes = 12; }) << twoBanks << kFlashed << 7;
    QTest::newRow("never enters boot loader") << with([](F &f) { f.neverEnterBoot = true; }) << oneBank
                                              << "Превышено время ожидания 0" << 11;
    QTest::newRow("one-byte status reply") << with([](F &f) { f.shortStatus = true; }) << oneBank
                                           << "Превышено время ожидания 0" << 11;
    QTest::newRow("SetParams unanswered") << with([](F &f) { f.silent = {RequestCode::SetParams, 0}; }) << oneBank
                                          << "Ошибка передачи параметров" << 1;
    QTest::newRow("never erases") << with([](F &f) { f.neverErase = true; }) << oneBank
                                  << "Превышено время ожидания 1" << 12;
    QTest::newRow("slot 0 busy") << with([](F &f) { f.busyAlways = 0x01; }) << oneBank
                                 << "Превышено время ожидания 2" << 13;
    QTest::newRow("slot 1 busy") << with([](F &f) { f.busyAlways = 0x02; }) << twoBanks
                                 << "Превышено время ожидания 3" << 14;
    QTest::newRow("slot 0 stuck after its bank") << with([](F &f) { f.busyAfterCommit = 0x01; }) << oneBank
                                                 << "Превышено время ожидания 4" << 14;
    QTest::newRow("slot 1 stuck after its bank") << with([](F &f) { f.busyAfterCommit = 0x02; }) << twoBanks
                                                 << "Превышено время ожидания 5" << 16;
    QTest::newRow("VerifyCrc unanswered") << with([](F &f) { f.silent = {RequestCode::VerifyCrc, 0}; }) << oneBank
                                          << "CRC не ответил" << 5;
    QTest::newRow("check never ends") << with([](F &f) { f.checkNeverEnds = true; }) << oneBank
                                      << "Превышено время ожидания 6" << 16;
    QTest::newRow("wrong CRC") << with([](F &f) { f.wrongCrc = true; }) << oneBank << "CRC неверный" << 6;
    QTest::newRow("silent mid-bank") << with([](F &f) { f.silentAfter = 30; }) << twoBanks
                                     << "Превышено время ожидания 3" << 14;
}

void tst_Update::failures()
{
    QFETCH(DeviceModel::Faults, faults);
    QFETCH(quint32, size);
    QFETCH(QString, lastLine);
    QFETCH(int, polls);
    Rig rig(faults);
    rig.run(makeImage(size));
    QCOMPARE(rig.out.lines.last(), lastLine);
    QCOMPARE(rig.polls(), polls);
    QCOMPARE(rig.out.lines.contains(kFlashed), lastLine == kFlashed);
}

void tst_Update::deviceThatNeverBootsCostsAboutTwelveSeconds()
{
    DeviceModel::Faults faults;
    faults.neverEnterBoot = true;
    Rig rig(faults);
    rig.run(makeImage(30));
    QVERIFY2(rig.line.now() > std::chrono::seconds(12) && rig.line.now() < std::chrono::seconds(13),
             qPrintable(QString::number(rig.line.now().count())));
    QCOMPARE(rig.out.lines, QStringList{"Превышено время ожидания 0"});
}

void tst_Update::unansweredDataFrameEndsBankSilently()
{
    DeviceModel::Faults faults;
    faults.silent = {RequestCode::BankData, 2};
    Rig rig(faults);
    rig.run(makeImage(30000));
    // The first bank is never committed, so its sector line is missing and the
    // counter stays at 1; the second bank still goes.
    QCOMPARE(rig.sent(RequestCode::BankEnd).size(), 1);
    QCOMPARE(rig.out.lines.filter("Сектор"), QStringList{"Сектор 1  Адрес 0x8011800"});
    QVERIFY(!rig.out.lines.contains(kNoAnswer));
    QCOMPARE(rig.out.lines.last(), QString("CRC неверный"));
}

void tst_Update::lateReplyIsPurgedBeforeNextRequest()
{
    // The first erase poll is answered only after the tool stopped reading, with
    // the status of that moment (not yet erased). Had it been read as the next
    // poll's answer, the erase wait would need a third poll.
    DeviceModel::Faults faults;
    faults.late = {RequestCode::GetStatus, 2};
    DeviceModel::Timing timing;
    timing.eraseTime = std::chrono::milliseconds(1500);
    Rig rig(faults, timing);
    rig.run(makeImage(30));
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
        BootSession link(line, line, out, status, 0);
        RunUpdate(link, image, kDefaultAddress);
        QCOMPARE(out.lines.last(), kFlashed);
    }
    QCOMPARE(status.BootStatus & (BootRunning | FlashErased | CrcMatched), BootRunning | FlashErased | CrcMatched);

    DeviceModel::Faults faults;
    faults.silent = {RequestCode::GetStatus, 0};
    DeviceModel device(faults);
    VirtualLine line(device);
    RecordingOutputs second;
    BootSession link(line, line, second, status, 0);
    RunUpdate(link, image, kDefaultAddress);
    QCOMPARE(second.lines.count(kNoAnswer), 11);
    QCOMPARE(second.lines.last(), QString("Превышено время ожидания 0"));
    QVERIFY(!second.lines.contains("Перешли в бут"));
}

void tst_Update::shiftedVerdictReply_data()
{
    // One stray byte arrives just ahead of the first verdict poll's reply,
    // while the check still runs: read as 00 80 30, the "check running" byte
    // lands where "CRC matched" belongs.
    QTest::addColumn<bool>("bankLost");
    QTest::addColumn<QString>("verdict");
    QTest::newRow("bank lost on the way") << true << "CRC неверный";
    QTest::newRow("image intact") << false << kFlashed;
}

void tst_Update::shiftedVerdictReply()
{
    QFETCH(bool, bankLost);
    QFETCH(QString, verdict);
    DeviceModel::Faults faults;
    faults.strayBefore = {RequestCode::GetStatus, 6};
    if (bankLost)
        faults.silent = {RequestCode::BankData, 1};
    DeviceModel::Timing timing;
    timing.checkTime = std::chrono::milliseconds(500);
    Rig rig(faults, timing);
    const Image image = makeImage(30);
    rig.run(image);
    QCOMPARE(rig.out.lines.last(), verdict);
    QCOMPARE(rig.out.lines.contains("CRC сошлось"), !bankLost);
    QCOMPARE(rig.device.readFlash(kDefaultAddress, 30) == imageBytes(image), !bankLost);
}

QTEST_GUILESS_MAIN(tst_Update)
#include "tst_update.moc"
