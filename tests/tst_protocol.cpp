/*
 * Checks the boot protocol at the level of single bytes and single calls: how frames are laid out,
 * how BootSession carries out one request, and how DeviceModel cuts a byte stream back into
 * frames. The session tests pass one ScriptedLine as both channel and clock, so purges, writes,
 * waits and reads land in a single ordered list that is compared with literal text. Replies have
 * to be queued before the request is made, since nothing produces them on demand. Time on that
 * line stands still, so waits cost nothing and show up only as text.
 */
#include "bootsession.h"
#include "channel.h"
#include "devicemodel.h"
#include "protocol.h"
#include "recordingoutputs.h"

#include <QTest>

#include <deque>

using namespace quillmar;

namespace {

// Copies just the first f.length bytes, so whatever the frame's buffer holds beyond its length
// never enters a comparison.
QByteArray BytesOf(const BootFrame &f)
{
    return QByteArray(reinterpret_cast<const char *>(f.bytes.data()), f.length);
}

// Records each call on the line and hands out scripted replies in order.
class ScriptedLine : public ByteChannel, public Clock
{
public:
    // Only noted: the scripted replies stay queued. A reply set up before Transact has to outlive
    // the purge that Transact makes ahead of its write.
    bool Purge() override
    {
        ops << "purge";
        return true;
    }
    quint32 Write(const quint8 *data, quint32 count) override
    {
        ops << "write " + QByteArray(reinterpret_cast<const char *>(data), count).toHex(' ');
        return count;
    }
    quint32 Read(quint8 *buffer, quint32 count) override
    {
        ops << QStringLiteral("read %1").arg(count);
        // An empty queue plays a silent device: nothing is read and the buffer is left as it was.
        // The call has been logged by then, so "read 10" appears with or without a reply.
        if (replies.empty())
            return 0;
        // Each read uses up one whole entry. Bytes beyond count are dropped with it, not kept for
        // the next read.
        const QByteArray r = replies.front().left(count);
        replies.pop_front();
        std::copy(r.begin(), r.end(), buffer);
        return quint32(r.size());
    }
    bool waitForBytes(quint32 count, std::chrono::milliseconds within) override
    {
        ops << QStringLiteral("wait for %1 within %2").arg(count).arg(within.count());
        // Looks at the front reply without taking it, so Read can still fetch it. A reply that is
        // too short gives false here and is still delivered by the read.
        return !replies.empty() && quint32(replies.front().size()) >= count;
    }
    void sleep(std::chrono::milliseconds d) override { ops << QStringLiteral("sleep %1").arg(d.count()); }
    // No time passes on this line, so a deadline reads as the wait it stands for.
    Time now() const override { return Time(0); }
    // Both kinds of wait are logged in the same words: a deadline equal to now() and a sleep of 0
    // ms both read "sleep 0".
    void sleepUntil(Time deadline) override { sleep(std::chrono::duration_cast<std::chrono::milliseconds>(deadline)); }

    QStringList ops;
    // One entry per Read call, oldest first.
    std::deque<QByteArray> replies;
};

} // namespace

class tst_Protocol : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void transactPurgesWritesWaitsReads_data();
    void transactPurgesWritesWaitsReads();
    void replyPacing_data();
    void replyPacing();
    void graceWidensOnlyTheRead();
    void statusReplies_data();
    void statusReplies();
    void modelFindsFramesInAnyChunking();
};

void tst_Protocol::frames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("hex");
    QTest::newRow("EnterBoot") << BytesOf(BootFrame::enterBoot(0)) << QByteArray("010001");
    // Numbers go out high byte first: 4b37, then the address in four bytes, then 70000 as
    // 00011170.
    QTest::newRow("SetParams") << BytesOf(BootFrame::setParams(0, 0x4B37, 0x0800C800, 70000))
                               << QByteArray("0100024b370800c80000011170");
    // The caller gives only the target, so the trailing e5 5a has to come from eraseFlash itself.
    QTest::newRow("EraseFlash") << BytesOf(BootFrame::eraseFlash(0)) << QByteArray("010003e55a");
    QTest::newRow("BankBegin") << BytesOf(BootFrame::bankBegin(0, 0, 0x0800C800, 120))
                               << QByteArray(
                                      "01000400"
                                      "0800c800"
                                      "00000078");
    const quint8 data[3] = {0xAA, 0xBB, 0xCC};
    // The offset takes three bytes and the count one, which makes a header of 8 bytes before the
    // data.
    QTest::newRow("BankData") << BytesOf(BootFrame::bankData(0, 1, 0x012345, data, 3))
                              << QByteArray(
                                     "01000501"
                                     "012345"
                                     "03"
                                     "aabbcc");
    // With a count of 0 the null data pointer is acceptable and the frame is the bare 8-byte
    // header; 100 appears as 000064.
    QTest::newRow("BankData empty") << BytesOf(BootFrame::bankData(0, 0, 100, nullptr, 0))
                                    << QByteArray("0100050000006400");
    QTest::newRow("BankEnd") << BytesOf(BootFrame::bankEnd(0, 1)) << QByteArray("01000601");
    QTest::newRow("GetStatus, target 5") << BytesOf(BootFrame::getStatus(5)) << QByteArray("010507");
    QTest::newRow("VerifyCrc") << BytesOf(BootFrame::verifyCrc(0)) << QByteArray("010008");
}

void tst_Protocol::frames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, hex);
    QCOMPARE(frame.toHex(), hex);
}

void tst_Protocol::transactPurgesWritesWaitsReads_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("waitMs");
    QTest::newRow("EnterBoot") << int(RequestCode::EnterBoot) << 20;
    QTest::newRow("SetParams") << int(RequestCode::SetParams) << 20;
    QTest::newRow("EraseFlash") << int(RequestCode::EraseFlash) << 1000;
    QTest::newRow("BankBegin") << int(RequestCode::BankBegin) << 20;
    QTest::newRow("BankData") << int(RequestCode::BankData) << 10;
    QTest::newRow("BankEnd") << int(RequestCode::BankEnd) << 2000;
    QTest::newRow("GetStatus") << int(RequestCode::GetStatus) << 100;
    QTest::newRow("VerifyCrc") << int(RequestCode::VerifyCrc) << 200;
}

void tst_Protocol::transactPurgesWritesWaitsReads()
{
    QFETCH(int, code);
    QFETCH(int, waitMs);
    ScriptedLine line;
    RecordingOutputs out;
    StatusBytes status;
    BootSession link(line, line, out, status, 0);

    BootFrame frame;
    // Transact is handed nothing but the frame, so the wait it keeps must follow from the code in
    // byte 2 or the length set below.
    frame.bytes = {0x01, 0x00, quint8(code), 0x00, 0x00};
    frame.length = FrameLength(RequestCode(code));
    // Taken before the call, because the reply overwrites the start of the frame.
    const QString sent = "write " + BytesOf(frame).toHex(' ');
    line.replies.emplace_back("\x5A");
    QVERIFY(link.Transact(frame));
    // The wait runs to its deadline from the write; a wait past a second
    // stops at each whole second on the way (told to the outputs), and the
    // line hears nothing meanwhile.
    QStringList waits;
    // The ticks are deadlines counted from zero, not lengths. A wait of 2000 gives "sleep 1000"
    // then "sleep 2000", while one of exactly 1000 gets no extra stop.
    for (int tick = 1000; tick < waitMs; tick += 1000)
        waits << QStringLiteral("sleep %1").arg(tick);
    waits << QStringLiteral("sleep %1").arg(waitMs);
    // The reply is queued from the start, yet no "wait for" entry may appear: without a LineTiming
    // argument the session sits out the full wait.
    QCOMPARE(line.ops, (QStringList{"purge", sent} + waits + QStringList{"read 10"}));
    // The reply lands in the request's own buffer.
    QCOMPARE(frame.bytes[0], quint8(0x5A));
    QCOMPARE(frame.bytes[2], quint8(code));

    // The only reply is used up, so this request fails. Transact reports that by its result alone;
    // the log line for a missing answer is expected from PollStatus, in statusReplies.
    QVERIFY(!link.Transact(frame));
    QVERIFY(out.lines.isEmpty());
}

void tst_Protocol::replyPacing_data()
{
    // A whole reply ends the wait at once; without one the wait runs its full
    // length in slices, each a point where the update can be called off.
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("waits");
    // The stop after a slice that brought no full reply. A zero sleep is enough, since a cancelled
    // WallClock throws even when there is nothing left to wait.
    const QString s0 = QStringLiteral("sleep 0");
    // The 10 ms wait of BankData is shorter than a 50 ms slice, so the slice shrinks to fit.
    QTest::newRow("ack at once") << int(RequestCode::BankData) << QByteArray("\x05", 1)
                                 << QStringList{"wait for 1 within 10"};
    // The explicit length matters: taken as a C string, "\x00" would be empty and mean no reply.
    // One byte of two lets both slices of the 100 ms run out.
    QTest::newRow("status needs both bytes") << int(RequestCode::GetStatus) << QByteArray("\x00", 1)
                                             << QStringList{"wait for 2 within 50", s0, "wait for 2 within 50", s0};
    QTest::newRow("status complete") << int(RequestCode::GetStatus) << QByteArray("\x00\x30", 2)
                                     << QStringList{"wait for 2 within 50"};
    QTest::newRow("no reply") << int(RequestCode::VerifyCrc) << QByteArray()
                              << QStringList{"wait for 1 within 50", s0, "wait for 1 within 50", s0,
                                             "wait for 1 within 50", s0, "wait for 1 within 50", s0};
}

void tst_Protocol::replyPacing()
{
    QFETCH(int, code);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, waits);
    ScriptedLine line;
    RecordingOutputs out;
    StatusBytes status;
    BootSession session(line, line, out, status, 0, LineTiming{Pace::Reply, std::chrono::milliseconds(0)});

    BootFrame frame;
    frame.bytes = {0x01, 0x00, quint8(code)};
    frame.length = FrameLength(RequestCode(code));
    const QStringList expected =
        QStringList{"purge", "write " + BytesOf(frame).toHex(' ')} + waits + QStringList{"read 10"};
    if (!reply.isEmpty())
        line.replies.push_back(reply);
    // A partial reply still counts as an answer: the lone status byte is read after the wait and
    // Transact returns true.
    QCOMPARE(session.Transact(frame), !reply.isEmpty());
    QCOMPARE(line.ops, expected);
}

void tst_Protocol::graceWidensOnlyTheRead()
{
    ScriptedLine line;
    RecordingOutputs out;
    StatusBytes status;
    BootSession graced(line, line, out, status, 0, LineTiming{Pace::Fixed, std::chrono::milliseconds(40)});
    // Already set by the constructor, before any request: 10 ms plus 40 ms of grace.
    QCOMPARE(line.readTimeout(), std::chrono::milliseconds(50));
    BootFrame frame = BootFrame::bankEnd(0, 1);
    graced.Transact(frame);
    // The last entry is the read, so the one before it is the final wait, still 2000 ms despite
    // the grace.
    QCOMPARE(line.ops.at(line.ops.size() - 2), QStringLiteral("sleep 2000"));

    BootSession capped(line, line, out, status, 0, LineTiming{Pace::Fixed, std::chrono::milliseconds(5000)});
    // Grace counts for at most 1000 ms: 5000 gives 1010, not 5010.
    QCOMPARE(line.readTimeout(), std::chrono::milliseconds(1010));
}

void tst_Protocol::statusReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("target");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("transfer");
    QTest::addColumn<int>("boot");
    QTest::newRow("two bytes") << QByteArray("\x81\x30", 2) << 0 << true << 0x81 << 0x30;
    QTest::newRow("extra bytes ignored") << QByteArray("\x02\x10\xEE\xEE\xEE", 5) << 0 << true << 0x02 << 0x10;
    // The reply only overwrites the request as far as it reaches: byte 1 is
    // still the target byte of the RequestCode::GetStatus request.
    QTest::newRow("one byte, target 0") << QByteArray("\x80", 1) << 0 << true << 0x80 << 0x00;
    QTest::newRow("one byte, target 7") << QByteArray("\x01", 1) << 7 << true << 0x01 << 0x07;
    QTest::newRow("no answer keeps old values") << QByteArray() << 0 << false << 0x55 << 0xAA;
}

void tst_Protocol::statusReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, target);
    QFETCH(bool, answered);
    ScriptedLine line;
    RecordingOutputs out;
    // Starting values that differ from those in the answered rows, so a poll that leaves them
    // alone can be told from one that stores a reply.
    StatusBytes status{0x55, 0xAA};
    BootSession link(line, line, out, status, quint8(target));
    if (!reply.isEmpty())
        line.replies.push_back(reply);

    QCOMPARE(link.PollStatus(), answered);
    QTEST(int(status.TransferStatus), "transfer");
    QTEST(int(status.BootStatus), "boot");
    // A one-byte reply logs nothing; the line is for complete silence.
    QCOMPARE(out.lines, answered ? QStringList{} : QStringList{"Нет ответа на запрос"});
}

void tst_Protocol::modelFindsFramesInAnyChunking()
{
    const quint8 data[50] = {};
    QByteArray stream = QByteArray("\x00\xFF", 2) // line noise before the first frame
                      + BytesOf(BootFrame::enterBoot(0)) + BytesOf(BootFrame::getStatus(0))
                      + BytesOf(BootFrame::bankData(0, 0, 0, data, 50)) + BytesOf(BootFrame::bankEnd(0, 0));
    // The stream is 70 bytes long. Chunks of 7 split GetStatus after its second byte, and chunks
    // of 64 end two bytes short of the data frame's end, so the model must hold partial frames
    // between calls.
    for (int chunk : {1, 2, 7, 64, int(stream.size())}) {
        DeviceModel model;
        for (int at = 0; at < stream.size(); at += chunk) {
            const QByteArray piece = stream.mid(at, chunk);
            // The byte offset doubles as the arrival time, which keeps time moving forward from
            // piece to piece.
            model.receive(reinterpret_cast<const quint8 *>(piece.constData()), std::size_t(piece.size()),
                          DeviceTime(at));
        }
        QCOMPARE(model.requests().size(), std::size_t(4));
        // 8 bytes of header and 50 of data.
        QCOMPARE(model.requests()[2].bytes.size(), 58);
        QCOMPARE(model.discardedBytes(), std::size_t(2));
        // The status reply reports the boot loader running after RequestCode::EnterBoot.
        const QByteArray replies = model.takeDue(DeviceTime(std::chrono::seconds(1)));
        // The other three requests are acknowledged with their own code; GetStatus gets two bytes,
        // transfer status first.
        QCOMPARE(replies.toHex(), QByteArray("01"
                                             "0010"
                                             "05"
                                             "06"));
    }
}

QTEST_GUILESS_MAIN(tst_Protocol)
#include "tst_protocol.moc"
