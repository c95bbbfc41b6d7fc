// The simulator's own knobs: its command line, stalls and boards coming and
// going, in virtual time.
#include "bootsession.h"
#include "crc16.h"
#include "devicemodel.h"
#include "image.h"
#include "options.h"
#include "recordingoutputs.h"
#include "sequence.h"
#include "startaddress.h"
#include "virtualline.h"

#include <QRegularExpression>
#include <QTest>

#include <optional>
#include <set>

using namespace quillmar;
using namespace std::chrono_literals;

namespace {

// Checks two things: how the simulator's arguments become a SimOptions, and how a DeviceModel
// behaves on a clock that the tests move themselves. The option tests go through Parse and read
// the resulting fields, or the refusal text. The device tests either hand times straight to
// receive, nextDue and takeDue, or put a VirtualLine in front of the model and talk to it by Ask
// or a whole BootSession. Every test builds its own device, so no order between tests matters. The
// constant here is the smallest command line tail, appended where a row's own arguments are to be
// the sole ground for refusal.
const QStringList kCommand{QStringLiteral("--"), QStringLiteral("true")};

// Callers list just the arguments: the program name goes in front here. No command is added, so a
// caller that expects Run must bring its own "--" and command.
SimOptions Parse(const QStringList &args)
{
    return ParseSimOptions(QStringList{QStringLiteral("quillmar-sim")} + args);
}

// Three bytes long; the calls to receive() spell that length out as 3, so a longer request has to
// be changed there too.
const QByteArray kStatusRequest = QByteArray::fromHex("010007");

// Sends `count` status requests `apart` from each other and returns, for each,
// how long its reply took.
std::vector<DeviceTime> ReplyTimes(DeviceModel &device, int count, DeviceTime apart)
{
    std::vector<DeviceTime> took;
    for (int i = 0; i < count; ++i) {
        const DeviceTime at = apart * i;
        device.receive(reinterpret_cast<const quint8 *>(kStatusRequest.constData()), 3, at);
        // The device must answer each request: the due time is dereferenced without a check, so a
        // timing or fault that silences it does not belong here.
        const DeviceTime due = *device.nextDue();
        // Taking the reply at its due time leaves nothing queued, so the next round's nextDue()
        // speaks of the next request alone.
        device.takeDue(due);
        took.push_back(due - at);
    }
    return took;
}

std::set<int> StalledIndices(const DeviceTiming &timing, int count)
{
    DeviceModel device({}, timing);
    // The gap must exceed the reply delay plus the stall. With a 1 ms delay and a 60 ms stall a
    // reply is out after 61 ms, well before the next request at 200 ms; closer together, replies
    // waiting behind a stalled one would count as stalled too.
    const std::vector<DeviceTime> took = ReplyTimes(device, count, 200ms);
    std::set<int> stalled;
    for (int i = 0; i < count; ++i)
        if (took[std::size_t(i)] > timing.replyDelay)
            stalled.insert(i);
    return stalled;
}

// Sends one request at `at` (the line's clock moved on to it) and returns
// what came back within the tool's 10 ms read.
QByteArray Ask(VirtualLine &line, const BootFrame &frame, Clock::Time at)
{
    // The clock only moves forward: a time already passed means "ask now". The cast drops a
    // fraction of a millisecond, so such a request goes out slightly early.
    if (at > line.now())
        line.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(at - line.now()));
    // Bytes left from an earlier exchange must go before the request is written, or they would be
    // returned as its reply.
    line.Purge();
    line.Write(frame.bytes.data(), frame.length);
    QByteArray reply;
    if (line.waitForBytes(1, 10ms)) {
        quint8 buffer[ReplyMax];
        reply = QByteArray(reinterpret_cast<const char *>(buffer), line.Read(buffer, ReplyMax));
    }
    return reply;
}

// The boot status byte a board reports at `at`; none when nothing answers.
std::optional<quint8> BootStatusAt(VirtualLine &line, Clock::Time at)
{
    const QByteArray reply = Ask(line, BootFrame::getStatus(0), at);
    // A status reply has its status in the second byte; a shorter one is treated like silence.
    if (reply.size() < 2)
        return std::nullopt;
    return quint8(reply[1]);
}

// Byte i is i * 31 + seed modulo 256, so seed 1 gives 1, 32, 63 and so on. Two seeds differ at
// every position, which lets a comparison tell one board's image from another's. The size must fit
// ImageBuffer; it is not checked here.
Image MakeImage(quint32 size, quint8 seed)
{
    Image image;
    for (quint32 i = 0; i < size; ++i)
        image.ImageBuffer[i] = quint8(i * 31 + seed);
    image.ImageSize = size;
    image.ImageCrc = Crc16(image.data(), size);
    return image;
}

QByteArray BytesOf(const Image &image)
{
    return QByteArray(reinterpret_cast<const char *>(image.data()), image.ImageSize);
}

// When the board's verdict came: the end of the check the last VerifyCrc started.
DeviceTime VerdictTime(const DeviceModel &device)
{
    // Later matches overwrite earlier ones, so after several boards the result belongs to the
    // latest. Without any VerifyCrc the result is just the check time, which means nothing.
    DeviceTime at{0};
    for (const DeviceModel::Request &r : device.requests())
        if (RequestCode(quint8(r.bytes.at(FrameOffset::kCode))) == RequestCode::VerifyCrc)
            at = r.at;
    // The check time is that of a default DeviceTiming: the result holds only for a device built
    // with default timing.
    return at + DeviceTiming{}.checkTime;
}

} // namespace

// Qt Test runs the private slots in turn and pairs each test with its rows by name: X_data() fills
// the table that X() fetches from, once per row. Renaming one of a pair cuts it off from the
// other.
class tst_DeviceModel : public QObject
{
    Q_OBJECT

private slots:
    void refusedArguments_data();
    void refusedArguments();
    void onlyScopesTheOptionsAfterIt();
    void seedPerAdapter();
    void timingOptions();
    void commandKeepsItsArguments();
    void helpAndVersion_data();
    void helpAndVersion();
    void plugEventsAndTheirTtyNames();
    void usageLinesReadAsOptions();

    void heldReplyKeepsTheOrder();
    void stallsRepeatWithTheirSeed();
    void stallShare_data();
    void stallShare();

    void boardsComeAndGo_data();
    void boardsComeAndGo();
    void applicationBoardWaitsForEnterBoot();
};

void tst_DeviceModel::refusedArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("why"); // a part of the refusal

    const auto row = [](const char *name, const QStringList &args, const char *why) {
        QTest::newRow(name) << args << QString::fromUtf8(why);
    };
    // Each of these would pass as another, valid value if narrowed to a
    // byte or an int before the check.
    row("selector code 263 is not 7", {"--silent", "263"}, "bad request selector '263'");
    row("selector code 0", {"--late", "0"}, "bad request selector");
    row("selector code 9", {"--stray-byte", "9"}, "bad request selector");
    row("negative occurrence", {"--silent", "3:-1"}, "bad request selector");
    // 4294967297 is 2^32 + 1: cut to 32 bits it would be 1, a valid occurrence.
    row("occurrence past int", {"--silent", "3:4294967297"}, "bad request selector");
    row("three parts", {"--silent", "3:1:2"}, "bad request selector");
    row("not a number", {"--silent", "x"}, "bad request selector");
    row("slot 257 is not 1", {"--busy-slot", "257"}, "from 0 to 1");
    row("slot 2", {"--stuck-slot", "2"}, "from 0 to 1");
    row("extra bytes 2^32+1 is not 1", {"--extra-bytes", "4294967297"}, "from 0 to 4096");
    row("silent-after negative", {"--silent-after", "-1"}, "from 0 to");
    row("unplug-after past a day", {"--unplug-after", "86400001"}, "from 0 to 86400000");
    row("no adapters", {"--adapters", "0"}, "from 1 to 8");
    row("nine adapters", {"--adapters", "9"}, "from 1 to 8");
    row("adapters 2^32+2 is not 2", {"--adapters", "4294967298"}, "from 1 to 8");
    row("only past the adapters", {"--adapters", "2", "--only", "3", "--never-boot"}, "--only 3: there are 2");
    row("only 0", {"--only", "0", "--never-boot"}, "from 1 to 8");
    // The appended command puts "--" right behind this option; it must end the options and not be
    // swallowed as the value.
    row("only without a value", {"--never-boot", "--only"}, "--only needs a value");
    // Three names from 254 on would be 254, 255 and 256, and the last is past the limit.
    row("tty numbers past 255", {"--adapters", "3", "--tty", "ttyACM254"}, "--tty: cannot count 3 tty names");
    row("tty without a number", {"--adapters", "2", "--tty", "ttyUSB"}, "cannot count 2 tty names on from 'ttyUSB'");
    // A replug needs a name of its own: one adapter and one replug make two names, 255 and 256.
    row("replug's tty past 255", {"--tty", "ttyACM255", "--unplug", "1:10", "--replug", "1:20"}, "cannot count 2");
    row("replug's tty without a number", {"--tty", "ttyUSB", "--unplug", "1:10", "--replug", "1:20"}, "--tty");
    row("unplug past the adapters", {"--adapters", "2", "--unplug", "3:100"}, "--unplug 3:100: there are 2");
    row("unplug adapter 0", {"--unplug", "0:100"}, "from 1 to 8");
    row("unplug without a time", {"--unplug", "1"}, "'1' is not K:MS");
    row("unplug past a day", {"--unplug", "1:86400001"}, "from 0 to 86400000");
    row("replug while plugged in", {"--replug", "1:100"}, "--replug 1:100: adapter 1 is plugged in then");
    // The times decide, not the order of the arguments: at 100 ms the adapter has not yet been
    // pulled, so there is nothing to plug back in.
    row("replug before its unplug", {"--unplug", "1:200", "--replug", "1:100"}, "adapter 1 is plugged in then");
    row("unplugged twice", {"--unplug", "1:100", "--unplug", "1:200"}, "--unplug 1:200: adapter 1 is out then");
    row("boards without times", {"--boards", "2"}, "--boards: '2' is not N:ABSENT_MS:STAY_MS");
    row("no boards", {"--boards", "0:10:10"}, "from 1 to 1000000");
    row("boards' absence not a time", {"--boards", "2:x:10"}, "--boards: 'x' is not a time");
    row("boards' stay negative", {"--boards", "2:10:-1"}, "not a time");
    // The refusal quotes '1:2' because the last two parts are taken as the times and all that
    // stands before them as the count.
    row("boards four parts", {"--boards", "1:2:3:4"}, "--boards: '1:2' is not a number");
    row("tty with a slash", {"--tty", "../ttyS0"}, "not a device name");
    row("negative time", {"--answer-ms", "-1"}, "not a time");
    row("time not finite", {"--commit-ms", "inf"}, "not a time");
    row("time not a number", {"--erase-ms", "nan"}, "not a time");
    row("time past ten minutes", {"--check-ms", "600001"}, "not a time");
    row("stall share above 1", {"--stall", "1.5:10"}, "not a share");
    row("stall share over zero", {"--stall", "1/0:10"}, "not a share");
    row("stall without a time", {"--stall", "0.1"}, "not P:MS");
    row("stall negative time", {"--stall", "0.1:-5"}, "not a time");
    row("hold the 0th", {"--hold", "5:0:10"}, "bad request selector");
    row("hold without occurrence", {"--hold", "5:10"}, "bad request selector");
    row("hold code 261 is not 5", {"--hold", "261:1:10"}, "bad request selector");
    row("seed negative", {"--seed", "-1"}, "--seed");
    // This is 2^64, one more than the largest seed, which timingOptions() shows to be accepted.
    row("seed past 64 bits", {"--seed", "18446744073709551616"}, "--seed");
    row("unknown option", {"--frobnicate"}, "Unknown option");
    row("missing value", {"--tty"}, "Missing value");
    row("stray argument", {"ttyACM0"}, "unexpected argument");
}

void tst_DeviceModel::refusedArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, why);
    const SimOptions o = Parse(args + kCommand);
    QCOMPARE(o.action, SimOptions::Action::Refuse);
    QVERIFY2(o.refusal.contains(why), qPrintable(o.refusal));

    // What the command itself must be given.
    QCOMPARE(Parse({}).action, SimOptions::Action::Refuse);
    // Together with --pty, a command, a second adapter and an unplug are each refused.
    QCOMPARE(Parse({"--pty", "--", "true"}).action, SimOptions::Action::Refuse);
    QCOMPARE(Parse({"--pty", "--adapters", "2"}).action, SimOptions::Action::Refuse);
    QCOMPARE(Parse({"--pty", "--unplug", "1:10"}).action, SimOptions::Action::Refuse);
    QCOMPARE(Parse({"--"}).action, SimOptions::Action::Refuse);
}

void tst_DeviceModel::onlyScopesTheOptionsAfterIt()
{
    // What stands before the first --only reaches all three adapters: the wrong CRC and the
    // silence on code 3. The second then gets --never-boot and 0.5 ms; --only=3 moves the scope
    // on, and "5:2" replaces the third's shared silence while the other two keep theirs.
    const SimOptions o =
        Parse({"--adapters", "3", "--wrong-crc", "--silent", "3", "--only", "2", "--never-boot", "--answer-ms", "0.5",
               "--flash-out", "out.bin", "--only=3", "--silent", "5:2", "--", "true"});
    QCOMPARE(o.action, SimOptions::Action::Run);
    QCOMPARE(o.adapters.size(), std::size_t(3));
    QCOMPARE(o.flashOut, QString("out.bin")); // a global option, wherever it stands
    for (const AdapterSetup &a : o.adapters)
        QVERIFY(a.faults.wrongCrc);
    QVERIFY(!o.adapters[0].faults.neverEnterBoot);
    QVERIFY(o.adapters[1].faults.neverEnterBoot);
    QVERIFY(!o.adapters[2].faults.neverEnterBoot);
    QCOMPARE(o.adapters[0].timing.replyDelay, DeviceTime(1ms));
    QCOMPARE(o.adapters[1].timing.replyDelay, DeviceTime(500us));
    QCOMPARE(o.adapters[1].faults.silent.code, RequestCode::EraseFlash);
    QCOMPARE(o.adapters[2].faults.silent.code, RequestCode::BankData);
    QCOMPARE(o.adapters[2].faults.silent.occurrence, 2);
}

void tst_DeviceModel::seedPerAdapter()
{
    // Adapters stall independently; a seed given for one is taken as it is.
    const SimOptions o = Parse({"--adapters", "3", "--seed", "40", "--only", "3", "--seed", "7", "--", "true"});
    QCOMPARE(o.adapters[0].timing.seed, std::uint64_t(40));
    // A shared seed is counted up by adapter, 40 then 41; the third would have had 42 but for its
    // own 7.
    QCOMPARE(o.adapters[1].timing.seed, std::uint64_t(41));
    QCOMPARE(o.adapters[2].timing.seed, std::uint64_t(7));
}

void tst_DeviceModel::timingOptions()
{
    const SimOptions o = Parse({"--commit-ms", "0", "--erase-ms", "12.5", "--check-ms", "7", "--stall", "1/20000:60",
                                "--seed", "18446744073709551615", "--hold", "5:3:35", "--", "true"});
    QCOMPARE(o.action, SimOptions::Action::Run);
    const DeviceTiming &t = o.adapters.front().timing;
    QCOMPARE(t.commitTime, DeviceTime(0));
    QCOMPARE(t.eraseTime, DeviceTime(12500us));
    QCOMPARE(t.checkTime, DeviceTime(7ms));
    // QCOMPARE compares doubles with a small relative tolerance, so a share written as a fraction
    // need not match to the last bit.
    QCOMPARE(t.stallShare, 1.0 / 20000);
    QCOMPARE(t.stallBy, DeviceTime(60ms));
    // 2^64 - 1, which a signed or floating-point conversion on the way would not keep.
    QCOMPARE(t.seed, std::uint64_t(-1));
    QCOMPARE(t.held.code, RequestCode::BankData);
    QCOMPARE(t.held.occurrence, 3);
    QCOMPARE(t.heldBy, DeviceTime(35ms));
    QCOMPARE(Parse({"--stall", "0.00005:1", "--", "true"}).adapters.front().timing.stallShare, 0.00005);
}

void tst_DeviceModel::commandKeepsItsArguments()
{
    // The command's own options, a "--" of its own included, are its own.
    const SimOptions o = Parse({"--tty", "ttyACM3", "--", "prog", "--silent", "263", "--", "--only", "9"});
    // Parsed as the simulator's own, "--silent 263" and "--only 9" would both be refused; Run
    // shows that parsing stopped at the first "--".
    QCOMPARE(o.action, SimOptions::Action::Run);
    QCOMPARE(o.command, (QStringList{"prog", "--silent", "263", "--", "--only", "9"}));
    QCOMPARE(o.tty, QString("ttyACM3"));
}

void tst_DeviceModel::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<SimOptions::Action>("action");
    QTest::newRow("-h") << QStringList{"-h"} << SimOptions::Action::Help;
    QTest::newRow("--help with a command") << QStringList{"--help", "--", "true"} << SimOptions::Action::Help;
    QTest::newRow("-V") << QStringList{"-V"} << SimOptions::Action::Version;
    QTest::newRow("--version") << QStringList{"--version"} << SimOptions::Action::Version;
    QTest::newRow("-v is verbose") << QStringList{"-v"} << SimOptions::Action::Refuse; // still needs a command
}

void tst_DeviceModel::helpAndVersion()
{
    QFETCH(QStringList, args);
    QFETCH(SimOptions::Action, action);
    // No command is added here, so the rows "-h", "-V" and "--version" show that these requests
    // are met before a missing command is complained about.
    QCOMPARE(Parse(args).action, action);
}

void tst_DeviceModel::plugEventsAndTheirTtyNames()
{
    // Events come in time order whatever order they were given in; each
    // replug takes the next tty name after the adapters'. Boards are scoped
    // like any device option.
    const SimOptions o = Parse({"--adapters",     "2",     "--tty",    "ttyACM100",     "--replug", "2:900",
                                "--unplug",       "2:300", "--unplug", "1:500",         "--replug", "1:700",
                                "--unplug-after", "5000",  "--boards", "3:1000:1500.5", "--only",   "2",
                                "--app-board",    "--",    "true"});
    QCOMPARE(o.action, SimOptions::Action::Run);
    QStringList events;
    // Adapters are counted from 0 in an event but from 1 on the command line, hence the + 1.
    for (const PlugEvent &e : o.plugEvents)
        events << QStringLiteral("%1 %2 %3").arg(e.plugIn ? "in" : "out").arg(e.adapter + 1).arg(e.atMs);
    QCOMPARE(events, (QStringList{"out 2 300", "out 1 500", "in 1 700", "in 2 900"}));
    QCOMPARE(o.unplugAfterMs, 5000);
    // The two adapters take 100 and 101, the two replugs 102 and 103.
    QCOMPARE(o.ttyNames(), (QStringList{"ttyACM100", "ttyACM101", "ttyACM102", "ttyACM103"}));
    // --boards came before --only and so holds for both adapters; --app-board came after it and
    // holds for the second alone.
    for (const AdapterSetup &a : o.adapters) {
        QCOMPARE(a.boards.count, 3);
        QCOMPARE(a.boards.absent, DeviceTime(1s));
        QCOMPARE(a.boards.stay, DeviceTime(1500500us));
    }
    QVERIFY(!o.adapters[0].boards.application);
    QVERIFY(o.adapters[1].boards.application);
    // One adapter without replugs needs no number in its name.
    QCOMPARE(Parse({"--tty", "ttyS", "--unplug", "1:10", "--", "true"}).ttyNames(), QStringList{"ttyS"});
}

void tst_DeviceModel::usageLinesReadAsOptions()
{
    // help2man and the shell completion take an option line apart at two
    // spaces: an option whose description follows after one space reads as
    // an option with a strange value.
    const QString usage = QString::fromUtf8(SimUsage());
    // After the option at most one word may follow a single space, its value; anything further
    // needs two spaces or more. "  --tty NAME text" would therefore fail.
    const QRegularExpression optionLine(QStringLiteral("^  (-\\w, )?--[\\w-]*( [^ ]+)?(  +[^ ].*)?$"));
    int options = 0;
    for (const QString &line : usage.split(u'\n')) {
        QVERIFY2(line.size() <= 79, qPrintable(line));
        if (!line.startsWith(u"  -"))
            continue;
        QVERIFY2(optionLine.match(line).hasMatch(), qPrintable(line));
        ++options;
    }
    // Guards against a usage text in which no line was recognised as an option and the loop
    // checked nothing.
    QVERIFY(options > 0);
    QVERIFY(usage.contains(QStringLiteral("  --stray-byte CODE[:K]\n")));
}

void tst_DeviceModel::boardsComeAndGo_data()
{
    QTest::addColumn<bool>("application");
    QTest::addColumn<int>("absentMs");
    QTest::addColumn<int>("stayMs");
    QTest::newRow("boot loader") << false << 1000 << 1500;
    QTest::newRow("short absence") << false << 200 << 2500;
    QTest::newRow("application") << true << 1000 << 1500;
}

void tst_DeviceModel::boardsComeAndGo()
{
    // Two boards in turn: each is silent until it arrives, answers in its
    // boot loader (or, running its application, only once entered), takes an
    // image, leaves `stay` after its verdict; the next one is blank, and no
    // third comes.
    QFETCH(bool, application);
    QFETCH(int, absentMs);
    QFETCH(int, stayMs);
    const DeviceTime absent = std::chrono::milliseconds(absentMs);
    const DeviceTime stay = std::chrono::milliseconds(stayMs);
    DeviceModel device({}, {}, DeviceBoards{2, absent, stay, application, {}});
    VirtualLine line(device);
    RecordingOutputs out;
    StatusBytes status;
    // The session and Ask share one line and so one clock: the time an update takes counts against
    // the board's stay.
    BootSession session(line, line, out, status, 0);
    const Image images[] = {MakeImage(3000, 1), MakeImage(5000, 2)};

    DeviceTime arrival = absent;
    for (const Image &image : images) {
        // Sent 1 ms too early, the request is lost even though its 10 ms read reaches past the
        // arrival: a board does not answer what was asked before it came.
        QVERIFY(!BootStatusAt(line, arrival - 1ms));
        if (application) {
            QVERIFY(!BootStatusAt(line, arrival));
            QCOMPARE(Ask(line, BootFrame::setParams(0, 0, kDefaultStartAddress, 8), line.now()), QByteArray());
            // Has to precede the status check below, since an application board reports nothing
            // until it is entered.
            QCOMPARE(Ask(line, BootFrame::enterBoot(0), line.now()).size(), 1);
        }
        // Blank: in its boot loader without being asked, nothing erased,
        // no verdict, an erased flash.
        QCOMPARE(BootStatusAt(line, line.now()), std::optional<quint8>(kBootRunning));
        // For the second board this also shows that the first one's image did not stay behind in
        // the flash.
        QCOMPARE(device.readFlash(kDefaultStartAddress, 16), QByteArray(16, char(0xFF)));

        QCOMPARE(RunUpdate(session, image, kDefaultStartAddress), UpdateOutcome::Flashed);
        const DeviceTime leaving = VerdictTime(device) + stay;
        // Ask sends at once when its time has passed, so the two probes around the departure, 1 ms
        // before it and right at it, mean something only if the update ended earlier than both.
        QVERIFY(line.now() < leaving - 1ms);
        QVERIFY(BootStatusAt(line, leaving - 1ms));
        QVERIFY(!BootStatusAt(line, leaving));
        // The absence counts from the departure: with 1000 and 1500 ms and a verdict at V, the
        // board leaves at V + 1500 and the next arrives at V + 2500.
        arrival = leaving + absent;
    }
    QVERIFY(!BootStatusAt(line, arrival + 60s));
    // A third board running its application would be silent to the status request as well; only
    // EnterBoot would give it away.
    QVERIFY(!Ask(line, BootFrame::enterBoot(0), line.now()).size());
    const std::vector<QByteArray> flashes = device.boardFlashes();
    QCOMPARE(flashes.size(), std::size_t(2));
    QCOMPARE(flashes[0], BytesOf(images[0]));
    QCOMPARE(flashes[1], BytesOf(images[1]));
}

void tst_DeviceModel::applicationBoardWaitsForEnterBoot()
{
    // Nothing but EnterBoot gets an answer from an application; the update's
    // own EnterBoot takes the board into its boot loader.
    DeviceModel device({}, {}, DeviceBoards{0, {}, {}, true, {}});
    VirtualLine line(device);
    for (const BootFrame &f : {BootFrame::getStatus(0), BootFrame::setParams(0, 0, kDefaultStartAddress, 8),
                               BootFrame::eraseFlash(0), BootFrame::verifyCrc(0)})
        QCOMPARE(Ask(line, f, line.now() + 100ms), QByteArray());
    RecordingOutputs out;
    StatusBytes status;
    BootSession session(line, line, out, status, 0);
    const Image image = MakeImage(2000, 3);
    QCOMPARE(RunUpdate(session, image, kDefaultStartAddress), UpdateOutcome::Flashed);
    // The outcome is the session's own view; this compares what the device holds, and its length
    // must be the image's 2000 bytes exactly.
    QCOMPARE(device.announcedFlash(), BytesOf(image));
}

void tst_DeviceModel::heldReplyKeepsTheOrder()
{
    // The second status reply is held 35 ms; the third, asked for 10 ms after
    // it, waits behind it as it would behind a busy device.
    DeviceTiming timing;
    // Occurrences count from 1, so 2 is the request sent at 10 ms.
    timing.held = {RequestCode::GetStatus, 2};
    timing.heldBy = 35ms;
    DeviceModel device({}, timing);
    for (int i = 0; i < 3; ++i)
        device.receive(reinterpret_cast<const quint8 *>(kStatusRequest.constData()), 3, DeviceTime(10ms * i));
    // Requests at 0, 10 and 20 ms would be answered at 1, 11 and 21 ms. The hold moves the second
    // to 11 + 35 = 46 ms and the third queues behind it, so nothing is due at 45 ms and two
    // replies of 2 bytes come out together at 46 ms.
    QCOMPARE(device.takeDue(1ms).size(), 2);
    QCOMPARE(*device.nextDue(), DeviceTime(46ms));
    QVERIFY(device.takeDue(45ms).isEmpty());
    QCOMPARE(device.takeDue(46ms).size(), 4);
    // Only the held reply counts as stalled, not the one that merely waited behind it.
    QCOMPARE(device.stalledReplies(), 1);
}

void tst_DeviceModel::stallsRepeatWithTheirSeed()
{
    DeviceTiming timing;
    timing.stallShare = 0.1;
    timing.stallBy = 60ms;
    timing.seed = 11;
    const std::set<int> first = StalledIndices(timing, 500);
    QVERIFY(!first.empty());
    // Each call builds a new device, so the draw starts over from the seed.
    QCOMPARE(StalledIndices(timing, 500), first);
    timing.seed = 12;
    // The positions are compared, not their number, which two seeds may well share.
    QVERIFY(StalledIndices(timing, 500) != first);
}

void tst_DeviceModel::stallShare_data()
{
    QTest::addColumn<double>("share");
    QTest::addColumn<int>("low"); // stalled replies out of 2000
    QTest::addColumn<int>("high");
    QTest::newRow("none") << 0.0 << 0 << 0;
    QTest::newRow("all") << 1.0 << 2000 << 2000;
    // Binomial, standard deviation about 13: far outside these by chance
    // only with a broken draw.
    QTest::newRow("a tenth") << 0.1 << 140 << 260;
}

void tst_DeviceModel::stallShare()
{
    QFETCH(double, share);
    QFETCH(int, low);
    QFETCH(int, high);
    DeviceTiming timing;
    timing.stallShare = share;
    timing.stallBy = 60ms;
    // Both bounds are inclusive: the rows for shares 0 and 1 thus demand exactly 0 and exactly
    // 2000 stalls, and only the middle one leaves room for chance.
    const int stalled = int(StalledIndices(timing, 2000).size());
    QVERIFY2(stalled >= low && stalled <= high, qPrintable(QString::number(stalled)));
}

// Guiless: the tests run on a core application and need no display. The moc output is included
// below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(tst_DeviceModel)
#include "tst_devicemodel.moc"
