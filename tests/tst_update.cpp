#include "loglines.h"
#include "updaterig.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace quillmar;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(quillmar::DeviceFaults)
Q_DECLARE_METATYPE(quillmar::Pace)
Q_DECLARE_METATYPE(quillmar::UpdateStep)

namespace {

// Looked up with QStringList::contains, which matches a whole line, so the text must equal the
// logged line character for character.
const QString kFlashed = QStringLiteral("контроллер прошит");
const QString kNoAnswer = QStringLiteral("Нет ответа на запрос");

// Reads four bytes, high byte first: 08 00 C8 00 gives 0x0800C800. The cast through quint8 matters
// where char is signed, since C8 would otherwise widen to FFFFFFC8 and spoil the higher bytes. The
// caller must make sure that at + 3 is inside the array.
quint32 Be32(const QByteArray &b, int at)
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
    void everyLineHasItsCode();
    void imagePastTheAddressSpaceSendsNothing();
    void banksWithinTheImage_data();
    void banksWithinTheImage();
    void unansweredDataFrameEndsBankSilently();
    void lateReplyIsPurgedBeforeNextRequest();
    void staleStatusNeverEndsAWait();
    void shiftedVerdictReply_data();
    void shiftedVerdictReply();
    void boardCheck_data();
    void boardCheck();
    void stepsNeverStandStill_data();
    void stepsNeverStandStill();
};

// Pins one complete successful update byte for byte. The 100-byte image is small enough to write
// out, yet gives two full data frames and the empty one that closes a bank whose length is a
// multiple of 50.
void tst_Update::workedTrace()
{
    UpdateRig rig;
    const Image image = MakeImage(100);
    rig.run(image);

    // The CRC takes exactly two bytes in the frame, so its hex text is padded to four digits: 0x2F
    // must become 002f, or all the digits after it would shift.
    const QByteArray crc = QByteArray::number(image.ImageCrc, 16).rightJustified(4, '0');
    const QByteArray data = ImageBytes(image).toHex();
    // The third byte of each frame is the request code. In a data frame (05) a four-byte offset
    // and a one-byte count follow: 00000032 32 means offset 50, 50 bytes. Fifty bytes are 100 hex
    // digits, hence the mid() steps of 100. The last data frame has offset 0x64 and count 0.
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
    // Comparing the whole list also fixes the order and the number of polls: one for boot, one for
    // erase, one before the bank, two after the banks and one for the verdict, six in all.
    QCOMPARE(written, expected);
    QCOMPARE(rig.out.lines, (QStringList{"Перешли в бут", "Передача параметров: Ок", "Память очищена", "Идет запись",
                                         "Сектор 1  Адрес 0x800C800", "CRC сошлось", kFlashed}));
    QCOMPARE(rig.out.bar.maximum(), 100);
    QCOMPARE(rig.out.bar.position(), 100);
    // 150 equals three data frames at 50 each, the empty one included, while the bar's position
    // stops at its maximum of 100.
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
    // 45000 is two banks of 20480 and a rest of 4040. A full bank takes 409 frames of 50 and one
    // of 30; the rest takes 80 and one of 40. Addresses rise by 0x5000 and the slot alternates 0,
    // 1, 0. The u suffix is needed because Qt Test checks each value's type against its column.
    QTest::newRow("45000 bytes") << 45000u
                                 << QStringList{"800C800 0 20480 410 30", "8011800 1 20480 410 30",
                                                "8016800 0 4040 81 40"};
    // With no rest left over, a bank of length 0 still follows at the image's end, and it still
    // carries one empty data frame.
    QTest::newRow("two full banks and an empty one")
        << 40960u << QStringList{"800C800 0 20480 410 30", "8011800 1 20480 410 30", "8016800 0 0 1 0"};
    QTest::newRow("one full bank") << 20480u << QStringList{"800C800 0 20480 410 30", "8011800 1 0 1 0"};
    QTest::newRow("under one frame") << 30u << QStringList{"800C800 0 30 1 30"};
    // 20000 / 50 is exactly 400, so frame 401 is the empty one that ends the bank.
    QTest::newRow("multiple of 50") << 20000u << QStringList{"800C800 0 20000 401 0"};
    QTest::newRow("one byte") << 1u << QStringList{"800C800 0 1 1 1"};
}

// Rebuilds the bank list from the recorded frames alone and compares it with the row, so the
// layout is judged by what went over the line and not by the sender's own arithmetic.
void tst_Update::bankLayout()
{
    QFETCH(quint32, size);
    QFETCH(QStringList, banks);
    UpdateRig rig;
    const Image image = MakeImage(size);
    QCOMPARE(rig.run(image), UpdateOutcome::Flashed);

    QStringList seen;
    QStringList sectors;
    QString current;
    int frames = 0;
    int lastN = -1;
    // Relies on the frame order: a begin frame sets the description and resets the count, data
    // frames add to it, and the end frame stores the result. A bank that never gets its end frame
    // would therefore be absent from the list.
    for (const QByteArray &w : rig.line.writes()) {
        switch (RequestCode(quint8(w[2]))) {
        case RequestCode::BankBegin:
            // Slot is at byte 3, address at bytes 4 to 7 and length at bytes 8 to 11. Upper case
            // is for the hex address, to match both the table and the sector line in the log.
            current = QStringLiteral("%1 %2 %3").arg(Be32(w, 4), 0, 16).arg(int(w[3])).arg(Be32(w, 8)).toUpper();
            frames = 0;
            break;
        case RequestCode::BankData:
            ++frames;
            lastN = quint8(w[7]);
            // Eight header bytes come before the data, so the count byte must agree with the real
            // frame size, also when it is 0.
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
    // Sector numbers in the log count from 1 and do not restart with the slots, so the third bank
    // is sector 3 although it uses slot 0 again. The empty last bank gets a line too.
    for (int i = 0; i < banks.size(); ++i)
        sectors << QStringLiteral("Сектор %1  Адрес 0x%2").arg(i + 1).arg(banks[i].section(' ', 0, 0));
    QCOMPARE(rig.out.lines.filter("Сектор"), sectors);
    QCOMPARE(rig.out.bar.position(), qint32(size));
    QCOMPARE(rig.device.readFlash(kDefaultStartAddress, size), ImageBytes(image));
}

void tst_Update::failures_data()
{
    // Every fault in both paces: the outcome and the line it ends with are the
    // same; in the fixed pace the polls and the time they take are the
    // protocol's, so those are checked there.
    QTest::addColumn<DeviceFaults>("faults");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<Pace>("pace");
    QTest::addColumn<UpdateOutcome>("outcome");
    QTest::addColumn<QString>("lastLine");
    QTest::addColumn<int>("polls");     // in the fixed pace
    QTest::addColumn<int>("elapsedMs"); // virtual time from start to the last line, in the fixed pace

    using F = DeviceFaults;
    using O = UpdateOutcome;
    // Starts from a fault-free device and applies one change, so each row differs from the success
    // row only in what its lambda sets.
    const auto with = [](auto change) {
        F f;
        change(f);
        return f;
    };
    // 30 bytes make one bank in slot 0 with a single frame. 30000 bytes make a second bank of
    // 9520, which is needed to reach the waits on slot 1.
    const quint32 oneBank = 30, twoBanks = 30000;
    struct Row
    {
        const char *name;
        F faults;
        quint32 size;
        O outcome;
        QString lastLine;
        int polls, elapsedMs;
    };
    // A wait that gives up takes 11 polls, so the poll count shows where the run stopped: "never
    // erases" is 1 boot poll plus 11, "slot 0 busy" is 2 plus 11. Times add up likewise: 500 + 20
    // + 11 * 1100 = 12620 for the boot timeout. The success row is 20 ms under the worked trace
    // because 30 bytes need one data frame instead of three at 10 ms each.
    const Row rows[] = {
        {"success", F{}, oneBank, O::Flashed, kFlashed, 6, 6570},
        {"garbage after replies", with([](F &f) { f.extraBytes = 12; }), twoBanks, O::Flashed, kFlashed, 7, 14690},
        // About 12 s: 11 polls a second apart before giving up.
        {"never enters boot loader", with([](F &f) { f.neverEnterBoot = true; }), oneBank, O::BootTimeout,
         "Превышено время ожидания 0", 11, 12620},
        {"one-byte status reply", with([](F &f) { f.shortStatus = true; }), oneBank, O::BootTimeout,
         "Превышено время ожидания 0", 11, 12620},
        {"SetParams unanswered", with([](F &f) {
             // The second number picks which request of that kind is hit, counting from 1; 0 hits
             // every one of them.
             f.silent = {RequestCode::SetParams, 0};
         }),
         oneBank, O::ParamsNotAnswered, "Ошибка передачи параметров", 1, 1650},
        {"never erases", with([](F &f) { f.neverErase = true; }), oneBank, O::EraseTimeout,
         "Превышено время ожидания 1", 12, 14740},
        {"slot 0 busy", with([](F &f) { f.busyAlways = 0x01; }), oneBank, O::Slot0Busy, "Превышено время ожидания 2",
         13, 15840},
        {"slot 1 busy", with([](F &f) { f.busyAlways = 0x02; }), twoBanks, O::Slot1Busy, "Превышено время ожидания 3",
         14, 22060},
        {"slot 0 stuck after its bank", with([](F &f) { f.busyAfterCommit = 0x01; }), oneBank, O::Slot0BusyAtEnd,
         "Превышено время ожидания 4", 14, 17970},
        {"slot 1 stuck after its bank", with([](F &f) { f.busyAfterCommit = 0x02; }), twoBanks, O::Slot1BusyAtEnd,
         "Превышено время ожидания 5", 16, 26190},
        {"VerifyCrc unanswered", with([](F &f) {
             f.silent = {RequestCode::VerifyCrc, 0};
         }),
         oneBank, O::CrcNotAnswered, "CRC не ответил", 5, 6480},
        {"check never ends", with([](F &f) { f.checkNeverEnds = true; }), oneBank, O::VerdictTimeout,
         "Превышено время ожидания 6", 16, 8670},
        {"wrong CRC", with([](F &f) { f.wrongCrc = true; }), oneBank, O::CrcMismatch, "CRC неверный", 6, 6570},
        {"data frame lost", with([](F &f) {
             // Losing a data frame does not stop the run. The bank is dropped, the next one is
             // still sent, and the failure shows only at the CRC check.
             f.silent = {RequestCode::BankData, 2};
         }),
         twoBanks, O::CrcMismatch, "CRC неверный", 7, 8620},
        {"data reply late", with([](F &f) {
             // A reply that comes too late ends the bank just as a missing one does. The run is 10
             // ms longer than the row above because one more frame was answered first.
             f.late = {RequestCode::BankData, 3};
         }),
         twoBanks, O::CrcMismatch, "CRC неверный", 7, 8630},
        {"silent mid-bank", with([](F &f) { f.silentAfter = 30; }), twoBanks, O::Slot1Busy,
         "Превышено время ожидания 3", 14, 16320},
        {"stray byte ahead of the verdict, bank lost", with([](F &f) {
             // Poll 6 is the first verdict poll, as the success row's total of 6 shows. The
             // disturbed reply must not be taken as a verdict, so a seventh poll is made.
             f.strayBefore = {RequestCode::GetStatus, 6};
             f.silent = {RequestCode::BankData, 1};
         }),
         oneBank, O::CrcMismatch, "CRC неверный", 7, 4780},
    };
    // Each row runs twice, with the pace in its name so that a failure report tells the two apart.
    // Poll count and time are passed for both, but only the fixed pace uses them.
    for (const Row &r : rows)
        for (Pace pace : {Pace::Fixed, Pace::Reply})
            QTest::addRow("%s, %s", r.name, pace == Pace::Fixed ? "fixed" : "reply")
                << r.faults << r.size << pace << r.outcome << r.lastLine << r.polls << r.elapsedMs;
}

void tst_Update::failures()
{
    QFETCH(DeviceFaults, faults);
    QFETCH(quint32, size);
    QFETCH(Pace, pace);
    QFETCH(UpdateOutcome, outcome);
    QFETCH(QString, lastLine);
    QFETCH(int, polls);
    QFETCH(int, elapsedMs);
    UpdateRig rig(faults, {}, {pace, 0ms});
    QCOMPARE(rig.run(MakeImage(size)), outcome);
    QCOMPARE(rig.out.lines.last(), lastLine);
    // Checks both directions: the success line must be there after a flash and must be missing
    // after any other outcome.
    QCOMPARE(rig.out.lines.contains(kFlashed), outcome == UpdateOutcome::Flashed);
    // This is the line's own clock, so a row that stands for 26 seconds does not take that long to
    // run.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rig.line.now()).count();
    if (pace == Pace::Fixed) {
        QCOMPARE(rig.polls(), polls);
        QCOMPARE(elapsed, elapsedMs);
    }
}

void tst_Update::outcomeTable()
{
    // Scripts match on these words, so each is distinct and plain; only a
    // confirmed flash ends with the success line.
    QSet<QString> words;
    for (UpdateOutcome o : AllOutcomes()) {
        const QString word = OutcomeWord(o);
        QVERIFY2(QRegularExpression(QStringLiteral("^[a-z0-9_]+$")).match(word).hasMatch(), qPrintable(word));
        // The set drops duplicates, so if two outcomes shared a word, the size comparison after
        // the loop would fail.
        words.insert(word);
        QCOMPARE(OutcomeLogLines(o).contains(kFlashed), o == UpdateOutcome::Flashed);
    }
    QCOMPARE(words.size(), AllOutcomes().size());
}

// Runs one update per fault and collects the codes of all messages. A new log line in the sequence
// needs its word in the expected set and, if no fault here triggers it, a new entry in the fault
// list.
void tst_Update::everyLineHasItsCode()
{
    // The device's outcomes between them make the sequence say everything it
    // can; each line carries its code, and the values a line shows are its
    // fields too, the same numbers.
    using F = DeviceFaults;
    const auto with = [](auto change) {
        F f;
        change(f);
        return f;
    };
    const F faults[] = {
        F{},
        with([](F &f) { f.neverEnterBoot = true; }),
        with([](F &f) {
            f.silent = {RequestCode::SetParams, 0};
        }),
        with([](F &f) { f.neverErase = true; }),
        with([](F &f) { f.busyAlways = 0x01; }),
        with([](F &f) { f.busyAlways = 0x02; }),
        with([](F &f) { f.busyAfterCommit = 0x01; }),
        with([](F &f) { f.busyAfterCommit = 0x02; }),
        with([](F &f) {
            f.silent = {RequestCode::VerifyCrc, 0};
        }),
        with([](F &f) { f.checkNeverEnds = true; }),
        with([](F &f) { f.wrongCrc = true; }),
        with([](F &f) {
            f.silent = {RequestCode::BankBegin, 0};
        }),
        with([](F &f) {
            f.silent = {RequestCode::GetStatus, 0};
        }),
    };
    QSet<QString> known;
    for (LogCode code : AllLogCodes())
        known.insert(LogCodeWord(code));
    QSet<QString> seen;
    for (const F &f : faults) {
        UpdateRig rig(f);
        // The size has to give two banks, or the faults on slot 1 would never show and their codes
        // would be missing from the result.
        rig.run(MakeImage(30000));
        // Messages and plain lines are two records of the same log, so neither may have an entry
        // the other lacks.
        QCOMPARE(rig.out.messages.size(), rig.out.lines.size());
        for (const LogMessage &m : std::as_const(rig.out.messages)) {
            QVERIFY2(known.contains(m.code), qPrintable(m.text));
            seen.insert(m.code);
            for (const LogField &field : m.fields) {
                // The address field holds a number while the text shows upper-case hex: 134268928
                // has to be looked for as 800C800. Other fields appear in the text as they are.
                const QString shown = field.name == QLatin1StringView("address")
                                        ? QString::number(field.value.toLongLong(), 16).toUpper()
                                        : field.value.toString();
                QVERIFY2(m.text.contains(shown), qPrintable(QString(m.text + QStringLiteral(" / ") + field.name)));
            }
        }
    }
    const QSet<QString> sequence{
        "boot_entered",        "params_sent",      "flash_erased",    "writing",    "bank_committed",
        "bank_not_sent",       "no_reply",         "crc_ok",          "flashed",    "boot_timeout",
        "params_not_answered", "erase_timeout",    "slot0_busy",      "slot1_busy", "slot0_busy_at_end",
        "slot1_busy_at_end",   "crc_not_answered", "verdict_timeout", "crc_failed"};
    // Equality works both ways: it fails on a code that is not expected here and on an expected
    // one that no fault brought out.
    QCOMPARE(seen, sequence);
}

void tst_Update::imagePastTheAddressSpaceSendsNothing()
{
    UpdateRig rig;
    // 0xFFFFF000 is what the operator's -4096 stands for; the second bank would
    // wrap round to 0x00004000.
    QCOMPARE(rig.run(MakeImage(30000), 0xFFFFF000), UpdateOutcome::AddressOverflow);
    // Has to be checked before the second run, which uses the same rig and does write to the line.
    QVERIFY(rig.line.writes().empty());
    QVERIFY(rig.out.lines.isEmpty());
    // Up to the very last byte is still within reach.
    QCOMPARE(rig.run(MakeImage(4096), 0xFFFFF000), UpdateOutcome::Flashed);
}

void tst_Update::banksWithinTheImage_data()
{
    // Every bank is announced within [start, start + size]; an image that
    // ends on a bank boundary is followed by an empty bank at its end, which
    // must still be an address below 2^32.
    QTest::addColumn<quint32>("start");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<bool>("refused");
    QTest::newRow("default address, three banks") << kDefaultStartAddress << 45000u << false;
    QTest::newRow("default address, ends on a boundary") << kDefaultStartAddress << 2 * BankSize << false;
    QTest::newRow("at 0, one full bank") << 0u << BankSize << false;
    QTest::newRow("last byte at the top") << 0xFFFFF000u << 4096u << false;
    // The image covers 0xFFFF6000 to 0xFFFFAFFF and its empty bank is announced at 0xFFFFB000,
    // which still fits in 32 bits.
    QTest::newRow("one bank short of the top, ends on a boundary") << 0xFFFFB000u - BankSize << BankSize << false;
    QTest::newRow("ends at the top, one byte short of a bank") << 0xFFFFB001u << BankSize - 1 << false;
    // The second bank starts at 0xFFFFB001 and is 20479 bytes long, so it ends on the top byte
    // without being full and nothing follows it.
    QTest::newRow("two banks ending at the top, one byte short") << 0xFFFF6001u << 2 * BankSize - 1 << false;
    // All the image bytes would fit, but 0xFFFFB000 + 0x5000 is 2^32, and the empty bank that
    // follows would have to be announced there. That alone is the reason to refuse.
    QTest::newRow("one full bank ending at the top") << 0xFFFFB000u << BankSize << true;
    QTest::newRow("two full banks ending at the top") << 0xFFFF6000u << 2 * BankSize << true;
    QTest::newRow("one byte past the top") << 0xFFFFB001u << BankSize << true;
}

void tst_Update::banksWithinTheImage()
{
    QFETCH(quint32, start);
    QFETCH(quint32, size);
    QFETCH(bool, refused);
    UpdateRig rig;
    const Image image = MakeImage(size);
    const UpdateOutcome outcome = rig.run(image, start);
    const QList<QByteArray> banks = rig.sent(RequestCode::BankBegin);
    for (const QByteArray &b : banks) {
        const quint32 at = Be32(b, 4);
        // The sum needs 64 bits: for 0xFFFFF000 and 4096 it is 2^32, which in 32 bits would wrap
        // to 0 and fail every bank. The upper bound is inclusive because the empty bank sits at
        // start + size.
        QVERIFY2(at >= start && quint64(at) <= quint64(start) + size,
                 qPrintable(QStringLiteral("bank at 0x%1").arg(at, 0, 16)));
    }
    // The window and quillmar-flash refuse such an image before it gets here.
    QCOMPARE(FitsAddressSpace(start, size), !refused);
    QCOMPARE(AddressRangeRefusal(start, size).isEmpty(), !refused);
    if (refused) {
        QCOMPARE(outcome, UpdateOutcome::AddressOverflow);
        QVERIFY(rig.requests().empty());
        QVERIFY(rig.out.lines.isEmpty());
        // A refused image has no banks and leaves no flash contents to compare, so the checks
        // below apply to accepted rows only.
        return;
    }
    QCOMPARE(outcome, UpdateOutcome::Flashed);
    // Integer division plus one covers both cases: 45000 gives 2 + 1 for the partial bank, 20480
    // gives 1 + 1 for the empty one.
    QCOMPARE(banks.size(), qsizetype(size / BankSize + 1));
    QCOMPARE(rig.device.readFlash(start, size), ImageBytes(image));
}

void tst_Update::unansweredDataFrameEndsBankSilently()
{
    DeviceFaults faults;
    faults.silent = {RequestCode::BankData, 2};
    UpdateRig rig(faults);
    QCOMPARE(rig.run(MakeImage(30000)), UpdateOutcome::CrcMismatch);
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
    // Places the end of the erase after the first erase poll and before the second, so a fresh
    // answer to the second poll says erased while the late one still says not erased.
    timing.eraseTime = std::chrono::milliseconds(1500);
    UpdateRig rig(faults, timing);
    QCOMPARE(rig.run(MakeImage(30)), UpdateOutcome::Flashed);
    QCOMPARE(rig.out.lines.count(kNoAnswer), 1);
    // The very next line after the missed answer reports the erase, which shows that the second
    // poll was enough. That makes 7 polls, one more than an undisturbed run.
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
    // Declared outside the block below because it is the one thing both sessions share; the first
    // device, line and session are gone before the second update starts.
    RecordingOutputs out;
    const Image image = MakeImage(30);
    {
        DeviceModel device;
        VirtualLine line(device);
        BootSession session(line, line, out, status, 0);
        QCOMPARE(RunUpdate(session, image, kDefaultStartAddress), UpdateOutcome::Flashed);
    }
    // Confirms that the leftovers really are in place. Without these bits set, the second half
    // would pass without testing anything. The mask ignores other bits of the byte.
    QCOMPARE(status.BootStatus & (kBootRunning | kFlashErased | kCrcMatched),
             kBootRunning | kFlashErased | kCrcMatched);

    DeviceFaults faults;
    faults.silent = {RequestCode::GetStatus, 0};
    DeviceModel device(faults);
    VirtualLine line(device);
    RecordingOutputs second;
    BootSession session(line, line, second, status, 0);
    QCOMPARE(RunUpdate(session, image, kDefaultStartAddress), UpdateOutcome::BootTimeout);
    // Each of the 11 boot polls has to report its own missing answer, so none of them was
    // satisfied by the old bytes.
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
    // Keeps the check running when the first verdict poll is made, so that the shifted reply
    // carries the "check running" byte.
    timing.checkTime = std::chrono::milliseconds(500);
    UpdateRig rig(faults, timing);
    const Image image = MakeImage(30);
    QCOMPARE(rig.run(image), verdict);
    QCOMPARE(rig.out.lines.contains("CRC сошлось"), !bankLost);
    // Compares two truth values, so the flash must match the image when the bank arrived and must
    // differ when it was lost. The verdict is thus held against what the device really contains.
    QCOMPARE(rig.device.readFlash(kDefaultStartAddress, 30) == ImageBytes(image), !bankLost);
}

void tst_Update::boardCheck_data()
{
    QTest::addColumn<bool>("otherPastErase"); // the check says "another board" once past the erase
    QTest::addColumn<UpdateOutcome>("outcome");
    QTest::newRow("always the same board") << false << UpdateOutcome::Flashed;
    QTest::newRow("another board past the erase") << true << UpdateOutcome::BoardReplaced;
}

// The check is shown every status poll of the attempt, each marked whether
// the erase was logged before it; a board it accepts throughout is updated
// exactly as with no check, and one it refuses ends the attempt at that poll.
void tst_Update::boardCheck()
{
    QFETCH(bool, otherPastErase);
    QFETCH(UpdateOutcome, outcome);
    const Image image = MakeImage(30000);
    UpdateRig plain;
    QCOMPARE(plain.run(image), UpdateOutcome::Flashed);

    UpdateRig rig;
    QList<bool> erased;
    bool allWhole = true;
    const BoardCheck check = [&](const PolledStatus &poll) {
        erased << poll.erased;
        allWhole = allWhole && poll.answered && poll.whole;
        return !(otherPastErase && poll.erased);
    };
    QCOMPARE(RunUpdate(rig.session, image, kDefaultStartAddress, check), outcome);
    QCOMPARE(erased.size(), rig.polls());
    QVERIFY(allWhole);
    const qsizetype before = erased.indexOf(true);
    QVERIFY(before > 0);
    QVERIFY(!erased.mid(before).contains(false));
    if (otherPastErase) {
        QCOMPARE(erased.size(), before + 1);
        QCOMPARE(rig.out.lines.constLast(), QStringLiteral("Плата заменена или перезапущена"));
        QCOMPARE(rig.count(RequestCode::BankBegin), 0);
    } else {
        QCOMPARE(rig.requests(), plain.requests());
        QCOMPARE(rig.out.lines, plain.out.lines);
    }
}

// The bar the steps drive moves at least once a poll period (a second's
// pause and the poll itself) from the first step to the outcome, never goes
// back, and is whole only when the CRC matched; a failure leaves it at the
// step that failed.
void tst_Update::stepsNeverStandStill_data()
{
    QTest::addColumn<DeviceFaults>("faults");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<Pace>("pace");
    QTest::addColumn<UpdateStep>("lastStep");
    QTest::addColumn<bool>("whole");
    using F = DeviceFaults;
    const auto with = [](auto change) {
        F f;
        change(f);
        return f;
    };
    const quint32 oneBank = 30, exactBank = BankSize, threeBanks = 45000, largest = Image::kCapacity;
    QTest::newRow("flashed, one bank") << F{} << oneBank << Pace::Fixed << UpdateStep::Verify << true;
    QTest::newRow("flashed, an empty bank after a whole one")
        << F{} << exactBank << Pace::Reply << UpdateStep::Verify << true;
    QTest::newRow("flashed, three banks") << F{} << threeBanks << Pace::Fixed << UpdateStep::Verify << true;
    QTest::newRow("flashed, the largest image") << F{} << largest << Pace::Reply << UpdateStep::Verify << true;
    QTest::newRow("never enters boot") << with([](F &f) { f.neverEnterBoot = true; }) << oneBank << Pace::Fixed
                                       << UpdateStep::EnterBoot << false;
    QTest::newRow("never erases") << with([](F &f) { f.neverErase = true; }) << oneBank << Pace::Fixed
                                  << UpdateStep::Erase << false;
    QTest::newRow("slot 1 busy, largest image")
        << with([](F &f) { f.busyAlways = 0x02; }) << largest << Pace::Reply << UpdateStep::SlotWait << false;
    QTest::newRow("slot stuck after its bank")
        << with([](F &f) { f.busyAfterCommit = 0x01; }) << oneBank << Pace::Fixed << UpdateStep::Finish << false;
    QTest::newRow("CRC mismatch") << with([](F &f) { f.wrongCrc = true; }) << threeBanks << Pace::Fixed
                                  << UpdateStep::Verify << false;
    QTest::newRow("check never ends") << with([](F &f) { f.checkNeverEnds = true; }) << oneBank << Pace::Fixed
                                      << UpdateStep::Verify << false;
}

void tst_Update::stepsNeverStandStill()
{
    QFETCH(DeviceFaults, faults);
    QFETCH(quint32, size);
    QFETCH(Pace, pace);
    QFETCH(UpdateStep, lastStep);
    QFETCH(bool, whole);
    UpdateRig rig(faults, {}, LineTiming{pace, 0ms});
    rig.out.clock = [&rig] {
        return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(rig.line.now()).count());
    };
    const UpdateOutcome outcome = rig.run(MakeImage(size));
    QCOMPARE(outcome == UpdateOutcome::Flashed, whole);
    const auto &trace = rig.out.meterTrace;
    QVERIFY(trace.size() > 2);
    const qint64 end = rig.out.clock();
    // One poll period: the second's pause between polls and the poll's own
    // wait for its answer (100 ms).
    const qint64 period = 1000 + 100;
    for (qsizetype i = 1; i < trace.size(); ++i) {
        QVERIFY2(trace[i].second > trace[i - 1].second, qPrintable(QString::number(i)));
        QVERIFY2(trace[i].first - trace[i - 1].first <= period,
                 qPrintable(QStringLiteral("still from %1 ms to %2 ms at %3")
                                .arg(trace[i - 1].first)
                                .arg(trace[i].first)
                                .arg(trace[i - 1].second)));
    }
    QVERIFY2(end - trace.last().first <= period, qPrintable(QString::number(end - trace.last().first)));
    QCOMPARE(trace.last().second == StepMeter::kWhole, whole);
    QVERIFY(rig.out.meter.step());
    QCOMPARE(rig.out.meter.step()->step, lastStep);
}

// The tests need only a core application object, so no display is required. The moc include after
// it is needed because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Update)
#include "tst_update.moc"
