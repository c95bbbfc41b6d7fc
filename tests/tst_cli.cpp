// quillmar-flash's decisions taken apart from any device: which adapters an
// update goes to, what the arguments come to, what reaches stdout and stderr.
#include "adapterchoice.h"
#include "console.h"
#include "image.h"
#include "jsonoutputs.h"
#include "language.h"
#include "loopwatch.h"
#include "options.h"
#include "printable.h"
#include "recordschoice.h"
#include "runend.h"
#include "stdinlines.h"
#include "portwording.h"
#include "stationprofile.h"
#include "textoutputs.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cerrno>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace quillmar;

// Feeds quillmar-flash's decision code with adapter lists, arguments, profiles, input bytes and
// finished attempts made up here, and compares what comes back, often word for word. Most tests
// are a pair: a _data slot fills a table, and the slot of the same name fetches one row at a time
// and checks it. Output goes through a Console into pipes or a pseudo-terminal that the test reads
// back, and profiles are written to temporary folders. The metatype declarations let test tables
// carry these types as columns.
Q_DECLARE_METATYPE(AdapterRequest)
Q_DECLARE_METATYPE(AttemptReport)
Q_DECLARE_METATYPE(PortProblem)

namespace {

// k counts from 1 while device names count from 0, so Adapter(2) is ttyACM1 with the by-id name
// usb-Zerlo_2-if00 and the serial number SN-2. Resolve and the last check of chooseAdapters rely
// on this offset of one. The fields are filled by position, so a new one in AdapterPort has to go
// in here at its place.
AdapterPort Adapter(int k)
{
    return {QStringLiteral("ttyACM%1").arg(k - 1), QStringLiteral("/dev/ttyACM%1").arg(k - 1),
            QStringLiteral("/dev/serial/by-id/usb-Zerlo_%1-if00").arg(k), QStringLiteral("SN-%1").arg(k),
            QStringLiteral("Zerlo")};
}

// What the links in the tests lead to: by-id names of the adapters above,
// plus a bare serial port that is no adapter.
QString Resolve(const QString &name)
{
    // The number between the underscore and the next dash is the adapter's k: usb-Zerlo_3-if00 is
    // cut to 3-if00, then to 3, and gives /dev/ttyACM2.
    if (name.startsWith(u"/dev/serial/by-id/usb-Zerlo_"))
        return QStringLiteral("/dev/ttyACM%1").arg(name.section(u'_', 1).section(u'-', 0, 0).toInt() - 1);
    if (name == u"ttyS0" || name == u"/dev/ttyS0")
        return QStringLiteral("/dev/ttyS0");
    if (name.startsWith(u"ttyACM"))
        return QStringLiteral("/dev/") + name;
    // A full device path resolves to itself and an unknown name to a null string. The row with
    // /dev/nothing ends here, and expects an adapter with an empty systemLocation.
    return name.startsWith(u"/dev/ttyACM") ? name : QString();
}

// Reads what a Console wrote into a pipe.
struct Pipe
{
    // The read end is first and the write end second; a Console is handed the second.
    int fds[2] = {-1, -1};
    // Non-blocking, because lines() reads while the write end is still open in this same object: a
    // blocking read would wait for ever once the pipe is empty. The flag holds for the write end
    // too, so a test has to write no more than the pipe can hold before it reads.
    Pipe() { QVERIFY(pipe2(fds, O_NONBLOCK) == 0); }
    // The tests declare their Pipe before the Console that writes to it, so the Console is
    // destroyed first, while these descriptors are still open.
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    // Takes everything out of the pipe, so a second call returns only what was written since the
    // first. Empty lines are dropped and do not show in a count of lines.
    QStringList lines() const
    {
        QByteArray all;
        char buf[65536];
        // Stops when read gives -1 for an empty pipe; the end of file cannot come, as the write
        // end is open as long as this object lives.
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            all.append(buf, n);
        return QString::fromUtf8(all).split(u'\n', Qt::SkipEmptyParts);
    }
};

} // namespace

// Qt Test runs these private slots in the order they are declared and calls NAME_data before NAME
// to fill its table. The order matters for the language: verdictLines switches it to Russian and
// nothing here switches it back.
class tst_Cli : public QObject
{
    Q_OBJECT

private slots:
    void chooseAdapters_data();
    void chooseAdapters();
    void refusedArguments_data();
    void refusedArguments();
    void acceptedArguments();
    void sinceAroundDaylightSaving_data();
    void sinceAroundDaylightSaving();
    void profileUnderOptions();
    void profileFieldStandsForItsOption_data();
    void profileFieldStandsForItsOption();
    void stationNamed_data();
    void stationNamed();
    void profileRefused_data();
    void profileRefused();
    void stdinLines_data();
    void stdinLines();
    void loopWatch_data();
    void loopWatch();
    void hideRecordsPassword_data();
    void hideRecordsPassword();
    void recordsChoice_data();
    void recordsChoice();
    void jsonLines();
    void verdictLines_data();
    void verdictLines();
    void progressLines_data();
    void progressLines();
    void deviceStrings_data();
    void deviceStrings();
    void serialNumberText_data();
    void serialNumberText();
    void helpText();
    void endOfRun_data();
    void endOfRun();
    void endOfRecords_data();
    void endOfRecords();
    void progressFitsTerminal_data();
    void progressFitsTerminal();
    void portProblemText_data();
    void portProblemText();
};

// Three kinds of ending are told apart. Status 2 means there are several adapters and none was
// chosen; status 1 means the serial number asked for is not there; no refusal with an empty list
// means there is simply nothing to update.
void tst_Cli::chooseAdapters_data()
{
    QTest::addColumn<int>("present");
    // The request's fields are, in order, the port, the serial number and whether all are wanted.
    QTest::addColumn<AdapterRequest>("request");
    QTest::addColumn<int>("refusal");        // the exit status when refused, 0 when not
    QTest::addColumn<QStringList>("chosen"); // systemLocation of each

    QTest::newRow("one, none chosen") << 1 << AdapterRequest{} << 0 << QStringList{"/dev/ttyACM0"};
    // An empty list is no refusal here, even when nothing was asked for by name. A serial number
    // that is not found is refused with 1 even when no adapter is present, as a row further down
    // shows.
    QTest::newRow("none present") << 0 << AdapterRequest{} << 0 << QStringList{};
    QTest::newRow("several, none chosen") << 3 << AdapterRequest{} << 2 << QStringList{};
    QTest::newRow("several, all") << 3 << AdapterRequest{{}, {}, true} << 0
                                  << QStringList{"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2"};
    QTest::newRow("all, none present") << 0 << AdapterRequest{{}, {}, true} << 0 << QStringList{};
    QTest::newRow("by serial") << 3 << AdapterRequest{{}, "SN-2", false} << 0 << QStringList{"/dev/ttyACM1"};
    QTest::newRow("serial absent") << 3 << AdapterRequest{{}, "SN-9", false} << 1 << QStringList{};
    QTest::newRow("serial, none present") << 0 << AdapterRequest{{}, "SN-1", false} << 1 << QStringList{};
    QTest::newRow("by name") << 3 << AdapterRequest{"ttyACM2", {}, false} << 0 << QStringList{"/dev/ttyACM2"};
    QTest::newRow("by path") << 3 << AdapterRequest{"/dev/ttyACM1", {}, false} << 0 << QStringList{"/dev/ttyACM1"};
    QTest::newRow("by by-id link") << 3 << AdapterRequest{"/dev/serial/by-id/usb-Zerlo_3-if00", {}, false} << 0
                                   << QStringList{"/dev/ttyACM2"};
    // A port given by name is taken although it is not in the list of adapters, so a bare serial
    // port can be used.
    QTest::newRow("port to a non-adapter")
        << 3 << AdapterRequest{"/dev/ttyS0", {}, false} << 0 << QStringList{"/dev/ttyS0"};
    // The choice does not judge whether the port exists: it is passed on with an empty
    // systemLocation and no refusal.
    QTest::newRow("port that does not exist") << 1 << AdapterRequest{"/dev/nothing", {}, false} << 0 << QStringList{""};
}

// The adapters and the link resolver are both handed in, so the result depends on the row alone
// and not on what is in /dev on the machine running the test.
void tst_Cli::chooseAdapters()
{
    QFETCH(int, present);
    QFETCH(AdapterRequest, request);
    QFETCH(int, refusal);
    QFETCH(QStringList, chosen);
    QList<AdapterPort> ports;
    for (int k = 1; k <= present; ++k)
        ports << Adapter(k);

    const AdapterChoice choice = ChooseAdapters(ports, request, Resolve);
    QCOMPARE(choice.refusal ? int(*choice.refusal) : 0, refusal);
    QStringList got;
    for (const AdapterPort &a : choice.adapters)
        got << a.systemLocation;
    // Compared in order, so the row with all three adapters also fixes that they are updated in
    // the order they were listed.
    QCOMPARE(got, chosen);
    if (refusal == 0) {
        QVERIFY(choice.message.isEmpty());
    } else {
        // The program's name is put in front where the line is written.
        QVERIFY(!choice.message.isEmpty() && !choice.message.startsWith(u"quillmar-flash"));
        // Whoever has to choose sees what there is to choose from.
        for (const AdapterPort &a : std::as_const(ports))
            QVERIFY2(choice.message.contains(a.systemLocation + u'\t' + a.byIdPath + u'\t' + a.serialNumber),
                     qPrintable(choice.message));
    }
    // Status 2 comes from a missing choice, so the message has to offer each of the three ways to
    // make one.
    if (refusal == 2)
        QVERIFY(choice.message.contains("--port") && choice.message.contains("--serial")
                && choice.message.contains("--all"));
    // A port named by a link is the adapter behind it, serial number and all.
    if (!request.port.isEmpty() && chosen.value(0).startsWith(u"/dev/ttyACM"))
        QCOMPARE(choice.adapters.first().serialNumber, QStringLiteral("SN-%1").arg(chosen[0].back().digitValue() + 1));
}

namespace {

// refusedArguments' rows of a pinned image, --check, and outside text: a
// board id that is no text, names and values with control characters.
template <typename Row>
void RefusedPinAndTextRows(const Row &row)
{
    // A pin is the whole hash: a prefix would let a look-alike image through.
    row("pin a word", {"--pin-sha256", "released", "img"}, "--pin-sha256 takes 64 hexadecimal digits, not 'released'");
    row("pin a prefix", {"--pin-sha256", "88f71e14", "img"},
        "--pin-sha256 takes 64 hexadecimal digits, not '88f71e14'");
    // 65 digits, one more than a SHA-256 in hexadecimal has. With the eight-digit row above, this
    // fixes the length from both sides.
    row("pin one digit long", {"--pin-sha256", QString(65, u'a'), "img"},
        "--pin-sha256 takes 64 hexadecimal digits, not "
        "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'");
    // The pin itself is well formed here. It is refused because reading the records flashes no
    // image that could be held against it.
    row("pin with the summary", {"--summary", "--pin-sha256", QString(64, u'a')},
        "--pin-sha256 goes with an update or --loop");
    row("check with the history", {"--history", "--check"}, "--check goes with an update or --loop");
    // Checking a profile implies the loop; checking an image alone does not.
    row("check, a loop option, no profile", {"--check", "--gap", "3000", "img"}, "--gap goes with --loop");
    // No record holds such an id: the records, JSON and the environment carry text.
    row("board with a control character", {"--history", "--board", "B\x1b[2J1"},
        "--board takes a board id: UTF-8 text without control characters, not 'B\\x1b[2J1'");
    // The bytes ef bf bd are the UTF-8 form of U+FFFD, the character that decoding puts in place
    // of bytes it cannot read. A board id that holds it is therefore refused as not being UTF-8
    // text.
    row("board not UTF-8", {"--summary", "--board", "B-\xef\xbf\xbd"},
        "--board takes a board id: UTF-8 text without control characters, not 'B-\xef\xbf\xbd'");
    // Names and values as typed reach the terminal with their control characters written out.
    row("unknown option with an escape", {"--x\x1b[2J", "img"}, "unknown option --x\\x1b[2J");
    // Control characters without a short form are written as \x and two digits: the bell becomes
    // \x07. The escape character is written out too, so that quoting the value cannot clear the
    // user's screen.
    row("a value with an escape and a bell", {"--loop", "--gap", "\x1b[2J\a", "img"},
        "--gap takes milliseconds from 1000 to 600000, not '\\x1b[2J\\x07'");
    // A line break has its short form \n, while the delete character, which lies above the
    // printable ASCII range, is written as \x7f.
    row("a value with a line break and a delete", {"--retries", "\n1\x7f", "img"},
        "--retries takes a count from 0 to 99, not '\\n1\\x7f'");
}

// refusedArguments' rows of the loop and its numbering.
template <typename Row>
void RefusedLoopRows(const Row &row)
{
    // The loop's own options mean nothing without it, and take only sane values.
    row("gap without loop", {"--gap", "3000", "img"}, "--gap goes with --loop");
    row("count without loop", {"--count=5", "img"}, "--count goes with --loop");
    row("trigger without loop", {"--trigger", "stdin", "--port", "p", "img"}, "--trigger goes with --loop");
    // Numbering: the loop's, with a place, a format and a first number that make sense.
    row("number-at without loop", {"--number-at", "0x800CC00", "img"}, "--number-at goes with --loop");
    // The loop alone is not enough: the format and the first number both depend on --number-at,
    // and the refusal names that nearest missing option.
    row("number-format without number-at", {"--loop", "--number-format", "u32be", "img"},
        "--number-format goes with --number-at");
    row("number-first without number-at", {"--loop", "--number-first", "5", "img"},
        "--number-first goes with --number-at");
    // 21 is one past the largest count of digits the format takes.
    row("number format word", {"--loop", "--number-at", "0x800CC00", "--number-format", "ascii:21", "img"},
        "--number-format takes u32le, u32be, u64le or ascii:N (N decimal digits, 1 to 20), not 'ascii:21'");
    // The -1 is read as a value and not as an option, because a negative number is no option, so
    // the refusal is about the range and not about a missing value. The upper limit
    // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit number.
    row("number-first negative", {"--loop", "--number-at", "0x800CC00", "--number-first", "-1", "img"},
        "--number-first takes a number from 0 to 9223372036854775807, not '-1'");
    // A first number the format cannot write is refused before any pool is made.
    row("number-first past u32le", {"--loop", "--number-at", "0x800CC00", "--number-first", "5000000000", "img"},
        "--number-first takes a number from 0 to 4294967295 with u32le, not '5000000000'");
    // Two digits write at most 99, so 100 is the first number refused. The row above gives no
    // format and is still told of u32le's limit, which shows that u32le is the default.
    row("number-first past two digits",
        {"--loop", "--number-at", "0x800CC00", "--number-format", "ascii:2", "--number-first", "100", "img"},
        "--number-first takes a number from 0 to 99 with ascii:2, not '100'");
    // 2^63, one more than a signed 64-bit number can hold.
    row("number for the history, past the records' range", {"--history", "--number", "9223372036854775808"},
        "--number takes a number from 0 to 9223372036854775807, not '9223372036854775808'");
    // A line on stdin names a board but not a slot, so the loop has to know which single slot it
    // is meant for. The same rule is checked for slots named in a profile in profileRefused.
    row("trigger stdin on every adapter", {"--loop", "--all", "--trigger", "stdin", "img"},
        "--trigger stdin updates one slot: choose it with --port or --serial, not --all");
    row("trigger word", {"--loop", "--trigger", "button", "img"}, "--trigger takes boot or stdin, not 'button'");
    // One below the lower bound; the next row is one above the upper bound, so both ends of the
    // range are fixed.
    row("gap below two polls", {"--loop", "--gap", "999", "img"},
        "--gap takes milliseconds from 1000 to 600000, not '999'");
    row("gap too long", {"--loop", "--gap=600001", "img"},
        "--gap takes milliseconds from 1000 to 600000, not '600001'");
    // Values are bare numbers of milliseconds; a unit behind the number is refused rather than
    // read.
    row("gap word", {"--loop", "--gap", "2s", "img"}, "--gap takes milliseconds from 1000 to 600000, not '2s'");
    row("count zero", {"--loop", "--count", "0", "img"}, "--count takes a number of boards from 1 up, not '0'");
    row("count negative", {"--loop", "--count=-1", "img"}, "--count takes a number of boards from 1 up, not '-1'");
    row("list with loop", {"--loop", "--list"}, "--list and --loop do not go together");
    row("history with loop", {"--loop", "--history"},
        "--loop and --history do not go together: one flashes, the other reads");
    row("loop twice", {"--loop", "--loop", "img"}, "--loop is given more than once");
    row("trigger while reading", {"--history", "--trigger", "stdin"}, "--trigger goes with --loop");
    // The option is known and its value is good. It is refused because it filters records that are
    // read, and the loop writes them.
    row("since in the loop", {"--loop", "--since", "2026-12-01", "img"},
        "--since goes with --history or --summary or --report");
    row("summary with loop", {"--summary", "--loop"},
        "--loop and --summary do not go together: one flashes, the other reads");
    row("list and summary", {"--summary", "--list"}, "--list and --summary are two reports: give one of them");
}

// refusedArguments' rows of the records: where they go, and reading them.
template <typename Row>
void RefusedReadingRows(const Row &row)
{
    // An empty value is refused on the command line, while an empty QUILLMAR_RECORDS means the
    // default place and an empty "records" in a profile means that no records are kept.
    // recordsChoice and profileUnderOptions check those two.
    row("records empty", {"--records=", "img"}, "--records needs a file or a postgresql:// URI");
    row("records last", {"img", "--records"}, "--records needs a value");
    row("records and none", {"--records", "r.sqlite", "--no-records", "img"},
        "--records and --no-records say opposite things: give one of them");
    // The value is a single space, so a name made of blanks counts as no name at all.
    row("operator blank", {"--operator= ", "img"}, "--operator needs a name");
    row("history and summary", {"--history", "--summary"}, "--history and --summary are two reports: give one of them");
    row("history with an image", {"--history", "img"}, "--history reads the records: no image");
    row("summary with an image", {"--summary", "img"}, "--summary reads the records: no image");
    row("csv alone", {"--csv", "img"}, "--csv goes with --history or --summary");
    row("since alone", {"--since", "2026-12-01", "img"}, "--since goes with --history or --summary or --report");
    row("board alone", {"--board", "B1", "img"}, "--board goes with --history or --summary");
    // With a report, --image filters the records by image; with an update the image is given
    // without an option, so the filter has no meaning there.
    row("image filter alone", {"--image", "img", "img"}, "--image goes with --history or --summary");
    row("csv and json", {"--history", "--csv", "--json"}, "--json and --csv are two forms: give one of them");
    row("history without records", {"--history", "--no-records"}, "--no-records leaves nothing to read");
    row("summary without records", {"--no-records", "--summary"}, "--no-records leaves nothing to read");
    row("history and list", {"--history", "--list"}, "--list and --history are two reports: give one of them");
    row("since a word", {"--summary", "--since", "yesterday"},
        "--since takes a date (YYYY-MM-DD) or an ISO 8601 time, not 'yesterday'");
    // The form is right but February has no 30th day. The date has to be refused and not moved on
    // into March.
    row("since a bad day", {"--history", "--since", "2026-02-30"},
        "--since takes a date (YYYY-MM-DD) or an ISO 8601 time, not '2026-02-30'");
    row("board empty", {"--history", "--board="}, "--board needs a value");
    // When reading records the same option takes a list, and "a,b" means two stations; the report
    // row of stationNamed shows that. A run that flashes writes its records under one name, so a
    // comma is refused there.
    row("two stations flashing", {"--loop", "--station", "a,b", "img"},
        "--station names this one station when flashing, not 'a,b'");
    row("station with the list", {"--list", "--station", "a"},
        "--station goes with an update or --loop or --history or --summary or --report");
    row("log with the summary", {"--summary", "--log", "1b9d"}, "--log goes with --history");
    // A single attempt's log is free text and has no columns to put in a CSV file, so only the
    // plain and the JSON forms are taken.
    row("log as CSV", {"--history", "--log", "1b9d", "--csv"},
        "--log shows one attempt's log as text or --json, not as CSV");
    row("limit none", {"--history", "--limit", "0"}, "--limit takes a number of records from 1 up, not '0'");
    row("limit with the summary", {"--summary", "--limit", "5"}, "--limit goes with --history");
}

} // namespace

// Every row has to be refused, and both the message and the hint are compared in full. The options
// of the loop, the records and the pin have their rows in the three functions called at the end.
void tst_Cli::refusedArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("hint"); // the line after it: the option a mistyped one most likely was
    // Without a fourth argument the expected hint is empty, so a row that names no hint also
    // checks that none is given. The texts are decoded from UTF-8 because some of them are not
    // plain ASCII.
    const auto row = [](const char *name, const QStringList &args, const char *message, const char *hint = "") {
        QTest::newRow(name) << args << QString::fromUtf8(message) << QString::fromUtf8(hint);
    };
    row("no image", {}, "no image given");
    row("two images", {"a", "b"}, "one image at a time");
    row("unknown long", {"--fast", "a"}, "unknown option --fast");
    row("unknown short", {"-x", "a"}, "unknown option -x");
    // A long name a slip away from one option's is taken for it in a hint,
    // never in the run; one as near two options, or half another, is not.
    row("a letter left out", {"--adress", "0x0", "img.bin"}, "unknown option --adress", "Did you mean --address?");
    // The part from the equals sign on is not taken for part of the name: the refusal and the hint
    // name the options without the value 2.
    row("two letters swapped", {"--retires=2", "img"}, "unknown option --retires", "Did you mean --retries?");
    // sumry lacks the second m and the a of summary, which is two slips. For a name of this length
    // that still gives a hint; the baud row below shows that it does not for a short one.
    row("two letters off", {"--sumry"}, "unknown option --sumry", "Did you mean --summary?");
    // race is one letter away from pace and also from grace. With two candidates equally near, no
    // hint is given.
    row("as near two options", {"--race", "5", "img"}, "unknown option --race");
    // baud would need two changes to become board. That is too far for so short a name, while
    // boart in the next row is one letter off and does get its hint.
    row("two letters off a short name", {"--baud", "115200", "img"}, "unknown option --baud");
    row("a letter off a short name", {"--boart", "B-1", "--history"}, "unknown option --boart",
        "Did you mean --board?");
    // Short options may be written together, so -qq is -q given twice. Of the options, -v alone
    // may be repeated, as acceptedArguments checks.
    row("quiet twice, counted as verbose is not", {"-qq", "img"}, "--quiet is given more than once");
    // The hook is looked up while the arguments are parsed, so a wrong path stops the run before
    // any board is touched.
    row("a hook that is not there", {"--loop", "--on-result", "/nonexistent/print-label", "img"},
        "the result hook /nonexistent/print-label does not exist");
    // A folder usually has its execute bits set, so testing those alone would accept /tmp; it also
    // has to be a file.
    row("a hook that is a folder", {"--loop", "--on-result", "/tmp", "img"},
        "the result hook /tmp is not an executable file");
    row("a hook's limit without the hook", {"--loop", "--on-result-timeout", "5", "img"},
        "--on-result-timeout goes with --on-result");
    // /bin/true can be run, so the missing --loop is the one thing wrong with these arguments.
    row("a hook outside the loop", {"--on-result", "/bin/true", "img"}, "--on-result goes with --loop");
    row("half another name", {"--fast", "img"}, "unknown option --fast");
    // Short options get no hint, not even one that differs from -q in its case alone.
    row("a mistyped short name", {"-Q", "img"}, "unknown option -Q");
    row("address last", {"a", "--address"}, "--address needs a value");
    row("port last", {"a", "--port"}, "--port needs a device");
    row("port empty", {"--port=", "a"}, "--port needs a device");
    row("serial empty", {"--serial=", "a"}, "--serial needs a value");
    row("retries last", {"a", "--retries"}, "--retries needs a value");
    // Without 0x in front the digits are not read as hexadecimal, and as a decimal number 800C800
    // has a letter in it. The refusal matters because an address misread in silence would put the
    // image in the wrong place.
    row("address", {"--address", "800C800", "a"}, "--address: '800C800' is not a valid integer value.");
    row("address empty", {"--address=", "a"}, "--address: '' is not a valid integer value.");
    // One past the longest grace. The longest itself, 1000, is accepted in acceptedArguments.
    row("grace too long", {"--grace", "1001", "a"}, "--grace takes milliseconds from 0 to 1000, not '1001'");
    row("grace negative", {"--grace=-1", "a"}, "--grace takes milliseconds from 0 to 1000, not '-1'");
    // 20 is within the range for --poll. It is refused because the pace is fixed unless --pace
    // reply is given, and no --pace is given here.
    row("poll under fixed pacing", {"--poll", "20", "a"},
        "--poll goes with --pace reply: fixed pacing keeps the pauses between status polls");
    // The allowed range is 10 to 1000, so this row and the next are one step outside at either
    // end.
    row("poll too short", {"--pace", "reply", "--poll", "9", "a"},
        "--poll takes milliseconds from 10 to 1000, not '9'");
    row("poll too long", {"--pace", "reply", "--poll=1001", "a"},
        "--poll takes milliseconds from 10 to 1000, not '1001'");
    row("poll reading records", {"--history", "--poll", "20"}, "--poll goes with an update or --loop");
    row("retries word", {"--retries", "two", "a"}, "--retries takes a count from 0 to 99, not 'two'");
    row("retries beyond the station's bound", {"--retries", "100", "a"},
        "--retries takes a count from 0 to 99, not '100'");
    row("pace", {"--pace", "fast", "a"}, "--pace takes fixed or reply, not 'fast'");
    row("progress", {"--progress", "bar", "a"}, "--progress takes auto, lines or none, not 'bar'");
    row("port and serial", {"--port", "ttyACM0", "--serial", "X", "a"},
        "--port, --serial and --all each choose the adapters: give one of them");
    row("all and port", {"--all", "--port", "ttyACM0", "a"},
        "--port, --serial and --all each choose the adapters: give one of them");
    // An option's name where its value should be: the value was left out.
    row("serial, then an option", {"--serial", "--json", "img.bin"},
        "--serial needs a value, and --json is an option; write --serial=--json if it is the value");
    // The suggested form keeps the whole word that followed, value and all, so that it can be
    // typed as it stands.
    row("port, then an option with a value", {"--port", "--retries=2", "img.bin"},
        "--port needs a value, and --retries=2 is an option; write --port=--retries=2 if it is the value");
    row("port, then short options", {"--port", "-vq", "img.bin"},
        "--port needs a value, and -vq is an option; write --port=-vq if it is the value");
    row("address, then an option", {"--address", "-q", "img.bin"},
        "--address needs a value, and -q is an option; write --address=-q if it is the value");
    // Even the -- that ends the options is not swallowed as a value, otherwise img.bin would be
    // read under a different rule than the user meant.
    row("serial, then the end of options", {"--serial", "--", "img.bin"},
        "--serial needs a value, and -- is an option; write --serial=-- if it is the value");
    // Given twice: neither is taken.
    row("port twice", {"--port", "a", "--port", "b", "img"}, "--port is given more than once");
    // The two values are equal and the option is still refused: giving it twice is the mistake,
    // whether or not the values agree.
    row("port twice, joined", {"--port=a", "--port=a", "img"}, "--port is given more than once");
    row("retries twice", {"--retries", "1", "img", "--retries", "2"}, "--retries is given more than once");
    row("json twice", {"--json", "img", "--json"}, "--json is given more than once");
    // The short and the long form are counted as one option.
    row("quiet, short and long", {"-q", "--quiet", "img"}, "--quiet is given more than once");
    RefusedLoopRows(row);
    RefusedReadingRows(row);
    RefusedPinAndTextRows(row);
}

// get_if gives a null pointer when the arguments were accepted, so a row that is wrongly taken
// fails at the check below and does not throw out of the test.
void tst_Cli::refusedArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QFETCH(QString, hint);
    const ParsedArguments parsed = ParseFlashArguments(args);
    const auto *refusal = std::get_if<ArgumentsRefusal>(&parsed);
    QVERIFY(refusal);
    QCOMPARE(refusal->message, message);
    QCOMPARE(refusal->hint, hint);
}

// The counterpart of refusedArguments. std::get throws when the result is of another kind, so
// arguments that are wrongly refused stop the test at that line.
void tst_Cli::acceptedArguments()
{
    // Asking for help needs no image, although a run without one is refused with "no image given".
    QVERIFY(std::get<ArgumentsEnd>(ParseFlashArguments({"-h"})) == ArgumentsEnd::Help);
    // Asking for the version also counts when it follows an image; nothing is flashed then.
    QVERIFY(std::get<ArgumentsEnd>(ParseFlashArguments({"a", "--version"})) == ArgumentsEnd::Version);
    QVERIFY(std::get<ArgumentsEnd>(ParseFlashArguments({"-V"})) == ArgumentsEnd::Version);

    // -v is verbose here, not the version.
    auto o = std::get<FlashOptions>(ParseFlashArguments({"-vq", "--pace=reply", "--grace", "1000", "--retries", "3",
                                                         "--progress", "lines", "--address", "-1", "--", "-img"}));
    // -vq is -v and -q together. Being quiet does not cancel being verbose: both are kept as they
    // were given.
    QVERIFY(o.verbose == 1 && o.quiet);
    // -v counts, the one option that may be repeated.
    QCOMPARE(std::get<FlashOptions>(ParseFlashArguments({"-vv", "img"})).verbose, 2);
    // Given three times in mixed forms and still 2, so the level stops rising at 2.
    QCOMPARE(std::get<FlashOptions>(ParseFlashArguments({"-v", "--verbose", "-v", "img"})).verbose, 2);
    // A hook by its name alone is the one PATH finds now.
    const auto hooked = std::get<FlashOptions>(ParseFlashArguments({"--loop", "--on-result", "true", "img"}));
    QVERIFY2(hooked.onResult.size() == 1 && hooked.onResult.first().endsWith(u"/true"),
             qPrintable(hooked.onResult.join(u' ')));
    // Without --on-result-timeout a hook has ten seconds.
    QCOMPARE(hooked.onResultTimeout, std::chrono::milliseconds(10000));
    QVERIFY(o.timing.pace == Pace::Reply);
    QCOMPARE(o.timing.grace, std::chrono::milliseconds(1000));
    QCOMPARE(o.retries, 3);
    QVERIFY(o.progress == ProgressMode::Lines);
    // A negative address counts back from 2^32: -1 is 4294967296 - 1, or 0xFFFFFFFF.
    QCOMPARE(o.address, std::optional<quint32>(0xFFFFFFFF));
    // The -- in front makes -img a file name; without it the word would be read as short options.
    QCOMPARE(o.image, QString("-img"));

    o = std::get<FlashOptions>(ParseFlashArguments({"img"}));
    // These are the defaults of a plain update: no address of its own, fixed pacing, no grace and
    // no retries. An unset address has to stay distinct from 0, which is a real address, so it is
    // kept as an optional.
    QVERIFY(!o.address && o.timing.pace == Pace::Fixed && o.timing.grace.count() == 0 && o.retries == 0);
    QVERIFY(o.progress == ProgressMode::Auto && !o.all && !o.json && o.port.isEmpty());

    // Listing needs no image.
    QVERIFY(std::get<FlashOptions>(ParseFlashArguments({"--list"})).list);
    // Reading no records is nothing to refuse where nothing is read.
    QVERIFY(std::get<FlashOptions>(ParseFlashArguments({"--list", "--no-records"})).noRecords);

    // Written joined, a value that looks like an option is meant.
    o = std::get<FlashOptions>(ParseFlashArguments({"--serial=--json", "img"}));
    // The value is kept as text, and the check after it makes sure that it did not also switch on
    // --json.
    QCOMPARE(o.serial, QString("--json"));
    QVERIFY(!o.json);
    o = std::get<FlashOptions>(ParseFlashArguments({"--port=--all", "img"}));
    QCOMPARE(o.port, QString("--all"));
    QVERIFY(!o.all);
    // A negative number is no option.
    o = std::get<FlashOptions>(ParseFlashArguments({"--address", "-2048", "img"}));
    // 2^32 - 2048 is 0x100000000 - 0x800, or 0xFFFFF800.
    QCOMPARE(o.address, std::optional<quint32>(0xFFFFF800));
    // After --, a name is an image even when it repeats an option's.
    o = std::get<FlashOptions>(ParseFlashArguments({"--json", "--", "--json"}));
    QVERIFY(o.json);
    QCOMPARE(o.image, QString("--json"));

    // Records: an update's, and the reports, which take no image.
    o = std::get<FlashOptions>(ParseFlashArguments({"--records", "r.sqlite", "--operator", "Ann", "img"}));
    QCOMPARE(o.records, std::optional<QString>("r.sqlite"));
    QCOMPARE(o.operatorName, QString("Ann"));
    QVERIFY(o.query == RecordsQuery::None && !o.noRecords);
    o = std::get<FlashOptions>(
        ParseFlashArguments({"--history", "--csv", "--since", "2026-12-01", "--board", "B-7", "--image", "1A2B"}));
    // With a report, the value of --image goes to imageFilter and the image to flash stays empty,
    // so the two cannot be mixed up.
    QVERIFY(o.query == RecordsQuery::History && o.csv && o.image.isEmpty());
    // A bare date means midnight in local time at its start, while a time with Z, as in the
    // summary below, is taken as UTC.
    QCOMPARE(o.since, QDate(2026, 12, 1).startOfDay());
    QCOMPARE(o.board, QString("B-7"));
    QCOMPARE(o.imageFilter, QString("1A2B"));
    o = std::get<FlashOptions>(ParseFlashArguments({"--summary", "--json", "--since", "2026-12-01T08:30:00Z"}));
    QVERIFY(o.query == RecordsQuery::Summary && o.json);
    QCOMPARE(o.since, QDateTime(QDate(2026, 12, 1), QTime(8, 30), Qt::UTC));
}

// In a zone with daylight saving, a local time the clocks skip is refused
// saying so; the times either side of the gap, and one with its offset, are
// taken.
void tst_Cli::sinceAroundDaylightSaving_data()
{
    // The clocks in the test's zone go from 02:00 straight to 03:00, so 02:30 has no meaning on
    // that day. The rows take a time inside the gap, the last minute before it and the first one
    // after it.
    QTest::addColumn<QString>("since");
    QTest::addColumn<QString>("refusal"); // empty: taken
    QTest::newRow("in the gap") << QStringLiteral("2026-03-29T02:30")
                                << QStringLiteral(
                                       "--since '2026-03-29T02:30' is no time here: the clocks skip it "
                                       "(daylight saving, or a change of time zone); give a time outside "
                                       "the gap, or with its UTC offset (+HH:MM) or Z");
    QTest::newRow("before the gap") << QStringLiteral("2026-03-29T01:59") << QString();
    QTest::newRow("after the gap") << QStringLiteral("2026-03-29T03:00") << QString();
    // With an offset the time is no longer local: 02:30 at +01:00 is 01:30 UTC, an instant that
    // exists, so it is taken.
    QTest::newRow("in the gap, with its offset") << QStringLiteral("2026-03-29T02:30+01:00") << QString();
    // The day starts at midnight, two hours before the gap, so a bare date is not affected by the
    // change.
    QTest::newRow("the day of the change") << QStringLiteral("2026-03-29") << QString();
    // There is no hour 25 in any zone, so this gets the general refusal and not the one about
    // skipped clocks.
    QTest::newRow("not a time at all") << QStringLiteral("2026-03-29T25:30")
                                       << QStringLiteral(
                                              "--since takes a date (YYYY-MM-DD) or an ISO 8601 time, "
                                              "not '2026-03-29T25:30'");
}

// The zone is changed for the parse alone and put back before the first check. A failed check
// returns from the function at once, and would otherwise leave Berlin's time set for the tests
// that follow.
void tst_Cli::sinceAroundDaylightSaving()
{
    QFETCH(QString, since);
    QFETCH(QString, refusal);
    const QByteArray zone = qgetenv("TZ");
    // An empty TZ and one that is not set give the same empty value above, so this is kept apart
    // to restore the right one of the two.
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Europe/Berlin"); // the clocks go from 02:00 to 03:00 on 2026-03-29
    // Makes the C library read TZ again; changing the environment alone need not reach the zone it
    // already holds. The same is done again after TZ is restored.
    tzset();
    const ParsedArguments parsed = ParseFlashArguments({"--history", "--since", since});
    if (hadZone)
        qputenv("TZ", zone);
    else
        qunsetenv("TZ");
    tzset();
    if (refusal.isEmpty()) {
        QVERIFY(std::holds_alternative<FlashOptions>(parsed));
        QVERIFY(std::get<FlashOptions>(parsed).since.isValid());
    } else {
        QVERIFY(std::holds_alternative<ArgumentsRefusal>(parsed));
        QCOMPARE(std::get<ArgumentsRefusal>(parsed).message, refusal);
    }
}

// A station profile stands for the options the command line leaves out.
void tst_Cli::profileUnderOptions()
{
    QTemporaryDir dir;
    // The QFile goes out of scope at the end of the lambda, which closes it and writes out its
    // buffer, so a profile is complete on disk before it is parsed.
    const auto write = [&dir](const QString &name, const QByteArray &json) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(json) == json.size());
    };
    // The empty "records" is meant: it asks for no records to be kept, and noRecords is checked
    // for it below.
    write("line.json", R"({"image": "fw.hex", "format": "ihex", "pace": "reply", "grace": 20, "retries": 1,
                           "records": "", "slots": [{"port": "ttyACM3", "label": "A"}]})");
    const QString profile = dir.filePath("line.json");
    auto o = std::get<FlashOptions>(ParseFlashArguments({"--loop", "--profile", profile, "--grace", "5"}));
    // An image named in a profile is looked for beside the profile, while one given on the command
    // line stays as typed: other.bin below gets no folder in front.
    QCOMPARE(o.image, dir.filePath("fw.hex"));
    QVERIFY(o.format == ImageFormat::IntelHex && o.timing.pace == Pace::Reply && o.noRecords && o.loop);
    QCOMPARE(o.timing.grace, std::chrono::milliseconds(5));
    QCOMPARE(o.retries, 1);
    // The profile's slots are the station, under their labels.
    QVERIFY(o.port.isEmpty() && o.serial.isEmpty() && !o.all);
    QCOMPARE(o.stationSlots, (QList<ProfileSlot>{{"ttyACM3", "", "A"}}));
    // An image and an adapter chosen on the command line win too.
    o = std::get<FlashOptions>(
        ParseFlashArguments({"--loop", "--profile=" + profile, "--port", "ttyACM9", "other.bin"}));
    // Choosing an adapter on the command line drops all the slots of the profile; the two are not
    // added together.
    QVERIFY(o.port == u"ttyACM9" && o.stationSlots.isEmpty());
    QCOMPARE(o.image, QString("other.bin"));

    // 5000 is past the limit of 1000 milliseconds that also holds for --grace.
    write("bad.json", R"({"image": "fw.hex", "grace": 5000})");
    const ParsedArguments bad = ParseFlashArguments({"--loop", "--profile", dir.filePath("bad.json")});
    const auto *refusal = std::get_if<ArgumentsRefusal>(&bad);
    QVERIFY(refusal);
    // The refusal names the field as it is written in the profile, since the user typed no --grace
    // that could be corrected.
    QVERIFY2(refusal->message.contains(u"profile field \"grace\""), qPrintable(refusal->message));
    const ParsedArguments alone = ParseFlashArguments({"--profile", profile});
    QCOMPARE(std::get<ArgumentsRefusal>(alone).message, QString("--profile goes with --loop"));

    // A profile is checked as the loop it describes, with or without --loop;
    // its pin holds unless the command line pins another image.
    const QString pinned = QString(64, u'a'), other = QString(64, u'B');
    write("pinned.json", R"({"image": "fw.hex", "image_sha256": ")" + pinned.toUtf8() + R"("})");
    // --check with a profile turns the loop on by itself, so both forms have to give the same
    // options.
    for (const QStringList &check : {QStringList{"--check"}, QStringList{"--check", "--loop"}}) {
        o = std::get<FlashOptions>(ParseFlashArguments(check + QStringList{"--profile", dir.filePath("pinned.json")}));
        QVERIFY(o.check && o.loop);
        QCOMPARE(o.pinSha256, std::optional(pinned));
    }
    o = std::get<FlashOptions>(
        ParseFlashArguments({"--loop", "--profile", dir.filePath("pinned.json"), "--pin-sha256", other}));
    // The pin was given as 64 capital Bs and comes back in lower case, so the case it was typed in
    // makes no difference later.
    QCOMPARE(o.pinSha256, std::optional(other.toLower()));
}

// The settings a profile's row merges, as one text to compare.
QString MergedSettings(const FlashOptions &o)
{
    // An unset optional is shown as a dash, which keeps it distinct from a value of 0. The first
    // arg call fills places 1 to 9 and the second the remaining four, so a setting added here
    // needs both its place in the format and its value in the matching order. Addresses are in
    // hexadecimal: 0x08010000 shows as 8010000.
    return QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12 %13")
        .arg(ImageFormatWord(o.format), o.address ? QString::number(*o.address, 16) : QStringLiteral("-"),
             PaceWord(o.timing.pace), QString::number(o.timing.grace.count()), QString::number(o.retries),
             o.trigger == LoopTrigger::Stdin ? QStringLiteral("stdin") : QStringLiteral("boot"),
             o.language ? LanguageWord(*o.language) : QStringLiteral("-"),
             o.numberAt ? QString::number(*o.numberAt, 16) : QStringLiteral("-"),
             o.numberFormat ? NumberFormatWord(*o.numberFormat) : QStringLiteral("-"))
        .arg(o.numberPool, o.timing.poll ? QString::number(o.timing.poll->count()) : QStringLiteral("-"),
             o.pinSha256.value_or(QStringLiteral("-")), QString::number(o.onResultTimeout.count()));
}

// Each profile setting that has an option comes to what the option given
// with the same text comes to, and the option given wins over it.
void tst_Cli::profileFieldStandsForItsOption_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value"); // as the profile gives it
    QTest::addColumn<QString>("text");     // the same as the option's value
    QTest::addColumn<QString>("other");    // another value of the option
    // The value has to differ from the setting's default, because the test also checks that the
    // profile changes something: 30 seconds for the hook against the default ten, for example. The
    // last column has to differ from the value, or the option winning over the profile would not
    // show.
    const QList<std::tuple<const char *, QJsonValue, const char *, const char *>> samples{
        {"format", "ihex", "ihex", "srec"},
        {"address", "0x08010000", "0x08010000", "0x08020000"},
        {"pace", "reply", "reply", "fixed"},
        {"grace", 20, "20", "5"},
        {"retries", 2, "2", "0"},
        {"poll_ms", 20, "20", "50"},
        {"on_result_timeout", 30, "30", "5"},
        {"image_sha256", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
        {"trigger", "stdin", "stdin", "boot"},
        {"language", "ru", "ru", "en"},
        {"number_at", "0x0800C900", "0x0800C900", "0x0800CA00"},
        {"number_format", "ascii:8", "ascii:8", "u32be"},
        {"number_pool", "line 3", "line 3", "line 4"},
    };
    QStringList covered;
    for (const auto &[key, value, text, other] : samples) {
        QTest::newRow(key) << QString(key) << value << QString(text) << QString(other);
        covered << QString(key);
    }
    // Every profile field that stands for an option needs a sample. A new field without one fails
    // here by name and does not go untested unnoticed.
    for (const ProfileField &field : ProfileFields())
        QVERIFY2(field.option.isEmpty() || covered.contains(field.key), qPrintable(field.key + " has no sample"));
}

// Two profiles are written that differ in one field, and four command lines are compared through
// MergedSettings. The field has to equal its option, has to change something, and has to give way
// to the option when both are there.
void tst_Cli::profileFieldStandsForItsOption()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, text);
    QFETCH(QString, other);
    const ProfileField *field = ProfileFieldNamed(key);
    QVERIFY(field && !field->option.isEmpty());
    QTemporaryDir dir;
    // The smallest profile that fits all the samples. It names exactly one slot because the
    // "trigger" sample is stdin, which is refused when a profile names none or several.
    QJsonObject json{{"image", "fw.bin"}, {"slots", QJsonArray{QJsonObject{{"port", "ttyACM3"}}}}};
    // The format and the pool are refused without a place for the number. number_at itself is left
    // out because it is then the field under test: with it in both profiles they would not differ.
    if (key.startsWith(u"number_") && key != u"number_at")
        json.insert("number_at", "0x0800C900");
    // A polling period is refused under fixed pacing, so both profiles need the reply pace for
    // this sample.
    if (key == u"poll_ms")
        json.insert("pace", "reply");
    // A time limit goes with a hook, so one is added that exists on the machine and can be run.
    if (key == u"on_result_timeout")
        json.insert("on_result", QJsonArray{"/bin/true"});
    const QString bare = dir.filePath("bare.json");
    const QString given = dir.filePath("given.json");
    QJsonObject with = json;
    with.insert(key, value);
    // The first profile lacks the field under test and the second has it; in everything else they
    // are the same.
    for (const auto &[path, object] : {std::pair{bare, json}, std::pair{given, with}}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(object).toJson()) > 0);
    }
    const QString option = "--" + field->option;
    // A refusal is turned into text as well, so that a failed comparison shows the reason for it
    // in place of a thrown exception.
    const auto parsed = [](const QStringList &arguments) {
        const ParsedArguments result = ParseFlashArguments(arguments);
        const auto *refusal = std::get_if<ArgumentsRefusal>(&result);
        return refusal ? "refused: " + refusal->message : MergedSettings(std::get<FlashOptions>(result));
    };
    const QString fromProfile = parsed({"--loop", "--profile", given});
    QCOMPARE(fromProfile, parsed({"--loop", "--profile", bare, option, text}));
    // Without this a field that is read and then ignored could pass, if its option were ignored in
    // the same way.
    QVERIFY(fromProfile != parsed({"--loop", "--profile", bare}));
    // Both sides have to come to the other value: on the left the option overrules the profile, on
    // the right there is nothing to overrule.
    QCOMPARE(parsed({"--loop", "--profile", given, option, other}),
             parsed({"--loop", "--profile", bare, option, other}));
}

// The station a run's records carry: --station, else the profile's, else
// (empty here) the host name; when reading, the stations to read.
void tst_Cli::stationNamed_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("profileStation"); // empty: the profile names none
    QTest::addColumn<QString>("flashing");       // the run's station name
    QTest::addColumn<QStringList>("reading");    // the stations a report reads
    // With no name given, the parsed options hold an empty one; the host name does not appear at
    // this stage.
    QTest::newRow("none") << QStringList{"--loop"} << ""
                          << "" << QStringList{};
    QTest::newRow("the option") << QStringList{"--loop", "--station", "line-A"} << ""
                                << "line-A" << QStringList{};
    QTest::newRow("the profile's") << QStringList{"--loop"} << "line-P"
                                   << "line-P" << QStringList{};
    QTest::newRow("the option over the profile's") << QStringList{"--loop", "--station", "line-A"} << "line-P"
                                                   << "line-A" << QStringList{};
    // A single update takes --station too. It is run without a profile, which goes with the loop.
    QTest::newRow("one update") << QStringList{"--station", "line-A", "fw.bin"} << ""
                                << "line-A" << QStringList{};
    // For a report the list is split at the comma and goes to the stations to read, and the name
    // this run would write under stays empty.
    QTest::newRow("a report's list") << QStringList{"--summary", "--station", "a,b"} << ""
                                     << "" << QStringList{"a", "b"};
}

void tst_Cli::stationNamed()
{
    QFETCH(QStringList, args);
    QFETCH(QString, profileStation);
    QFETCH(QString, flashing);
    QFETCH(QStringList, reading);
    QTemporaryDir dir;
    QJsonObject json{{"image", "fw.bin"}};
    if (!profileStation.isEmpty())
        json.insert("station", profileStation);
    const QString profile = dir.filePath("station.json");
    QFile file(profile);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(json).toJson()) > 0);
    // The file object lives until the end of the test, so it is closed by hand: otherwise its
    // buffer might not be on disk when the profile is read.
    file.close();
    // --profile is refused without --loop, so the rows for a single update and for a report leave
    // it out.
    if (args.contains("--loop"))
        args << "--profile" << profile;
    const ParsedArguments result = ParseFlashArguments(args);
    const auto *refusal = std::get_if<ArgumentsRefusal>(&result);
    // The message is read only when there is a refusal; on the normal path the pointer is null.
    QVERIFY2(!refusal, qPrintable(refusal ? refusal->message : QString()));
    const FlashOptions &o = std::get<FlashOptions>(result);
    QCOMPARE(o.stationName, flashing);
    QCOMPARE(o.stations, reading);
}

// A profile the command line cannot take: refused with exit 2, in words that
// name what was given.
void tst_Cli::profileRefused_data()
{
    // An empty array stands for a FIFO, so a profile that is an empty file cannot be a row of this
    // table without another marker.
    QTest::addColumn<QByteArray>("json"); // empty: the profile is a FIFO
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message"); // %1: the profile's path
    // A profile without slots means every adapter, and a line on stdin cannot be matched to one of
    // several. The message offers both ways out, in the profile and on the command line.
    QTest::newRow("stdin given, profile names no slot")
        << QByteArray(R"({"image": "fw.bin"})") << QStringList{"--trigger", "stdin"}
        << QStringLiteral(
               "--trigger stdin updates one slot, and the profile %1 names none (every adapter): name "
               "one in its \"slots\", or choose it with --port or --serial");
    // The profile's trigger meets the command line's adapters as one given
    // there would.
    // Adapters the profile does not name may be another fixture's: --all is
    // refused whatever the trigger.
    QTest::newRow("stdin from the profile, every adapter given")
        << QByteArray(R"({"image": "fw.bin", "trigger": "stdin", "slots": [{"port": "ttyACM3"}]})")
        << QStringList{"--all"}
        << QStringLiteral(
               "--all takes every adapter, and the profile %1 names its slots: leave --all out (or "
               "\"slots\" out of the profile for every adapter)");
    // The message gives the number of slots, 2, and suggests options, as the profile itself is
    // fine for a run started by boot.
    QTest::newRow("stdin given, profile names two slots")
        << QByteArray(R"({"image": "fw.bin", "slots": [{"port": "ttyACM3"}, {"port": "ttyACM4"}]})")
        << QStringList{"--trigger", "stdin"}
        << QStringLiteral(
               "--trigger stdin updates one slot, and the profile %1 names 2: choose one with --port or "
               "--serial");
    QTest::newRow("a number format without its place")
        << QByteArray(R"({"image": "fw.bin", "number_format": "u32be"})") << QStringList()
        << QStringLiteral("%1: profile field \"number_format\" goes with number_at, which the profile does not give");
    // This refusal speaks of the options and not of the field, and does not hold the profile's
    // path, so its text has no %1.
    QTest::newRow("status polls at a period under fixed pacing")
        << QByteArray(R"({"image": "fw.bin", "poll_ms": 20})") << QStringList()
        << QStringLiteral("--poll goes with --pace reply: fixed pacing keeps the pauses between status polls");
    QTest::newRow("a pin that is no SHA-256")
        << QByteArray(R"({"image": "fw.bin", "image_sha256": "a0edaf01"})") << QStringList()
        << QStringLiteral("%1: profile field \"image_sha256\" takes 64 hexadecimal digits, not \"a0edaf01\"");
    // Opening a FIFO to read normally waits until somebody opens it to write. Nobody does here, so
    // a parser that just opened it would hang the test.
    QTest::newRow("a FIFO, never waited on")
        << QByteArray() << QStringList() << QStringLiteral("cannot read profile %1: a FIFO, not a regular file");
    // The JSON is written out as text because a JSON object in memory has one value for each key
    // and could not hold the repeated one.
    QTest::newRow("a key twice") << QByteArray(R"({"image": "fw.bin", "pace": "fixed", "pace": "reply"})")
                                 << QStringList()
                                 << QStringLiteral(
                                        "%1: profile field \"pace\" is given more than once: which one "
                                        "counts is a guess, so none does");
}

// The refusal comes from parsing alone: no adapter is looked for, and the image fw.bin that the
// profiles name does not exist in the folder.
void tst_Cli::profileRefused()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath("station.json");
    if (json.isEmpty()) {
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        // Closed at the end of this block, so that the profile is complete before the arguments
        // are parsed.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(json) == json.size());
    }
    const ParsedArguments parsed = ParseFlashArguments(QStringList{"--loop", "--profile", path} + args);
    const auto *refusal = std::get_if<ArgumentsRefusal>(&parsed);
    QVERIFY(refusal);
    // replace is used and not arg, because some of the messages have no %1, and arg would print a
    // warning for them.
    QCOMPARE(refusal->message, QString(message).replace(QStringLiteral("%1"), path));
}

// stdin's lines as board ids: one longer than a board id is refused once and
// read away to its end, never kept, and the lines after it still count; one
// that is not UTF-8 text, or holds a control character, is refused and skipped.
void tst_Cli::stdinLines_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("refusals");
    // Exactly as long as a line may be, so that one more byte is one too many. The text of the
    // refusal below gives the limit as 256.
    const QByteArray full(StdinLines::kMaxLineBytes, 'a');
    const QString tooLong = QStringLiteral("stdin: a line longer than 256 bytes is no board id; skipped");
    const QString notText = QStringLiteral("stdin: a line that is not UTF-8 text is no board id; skipped");
    // A carriage return before the line feed belongs to the line end and is dropped. An empty line
    // is passed on as an empty id, and the last line counts even without a line end.
    QTest::newRow("ids") << QByteArray("B-1\nB-2\r\n\nB-3") << QStringList{"B-1", "B-2", "", "B-3"} << QStringList();
    QTest::newRow("an id at the bound") << full + "\n" << QStringList{QString::fromLatin1(full)} << QStringList();
    // 258 bytes with the line end, but the carriage return does not count towards the limit, so
    // the id is still accepted.
    QTest::newRow("at the bound, CRLF") << full + "\r\n" << QStringList{QString::fromLatin1(full)} << QStringList();
    // 257 bytes: the line is refused once and no part of it is passed on, and the id after it
    // arrives as usual.
    QTest::newRow("a byte over, then an id") << full + "b\nB-2\n" << QStringList{"B-2"} << QStringList{tooLong};
    QTest::newRow("over, with no line end") << full + full << QStringList() << QStringList{tooLong};
    // 4 << 20 is 4 MiB of zero bytes. It gives a single refusal for its length, with nothing said
    // about the control characters in it.
    QTest::newRow("megabytes, then an id") << QByteArray(4 << 20, '\0') + "\nB-9\n"
                                           << QStringList{"B-9"} << QStringList{tooLong};
    // The count starts again with every line, so two lines that are too long give two refusals.
    QTest::newRow("two long lines") << full + "bb\n" + full + "cc\nB-1\n"
                                    << QStringList{"B-1"} << QStringList{tooLong, tooLong};
    // The length is given because the text holds a zero byte, which would otherwise end it: id,
    // three odd bytes, 1, a line feed, B-2 and a line feed make 11. The literal is split so that
    // the digit 1 is not read as part of the escape before it.
    QTest::newRow("a NUL and bytes not UTF-8") << QByteArray(
        "id\0\xff\xfe"
        "1\nB-2\n",
        11) << QStringList{"B-2"} << QStringList{notText};
    // A zero byte is valid UTF-8, so this line gets the refusal for control characters, which can
    // quote the id; a line that is not text is refused without being quoted.
    QTest::newRow("a NUL in UTF-8") << QByteArray(
        "id\0"
        "1\nB-2",
        8) << QStringList{"B-2"} << QStringList{"stdin: board id 'id\\x001' holds a control character; skipped"};
    QTest::newRow("an escape, the last line") << QByteArray("B-1\n\x1b[2JB-2") << QStringList{"B-1"}
                                              << QStringList{
                                                     "stdin: board id '\\x1b[2JB-2' holds a control "
                                                     "character; skipped"};
    // A tab inside an id is refused, while one at the end is accepted and stays in the line as it
    // was read.
    QTest::newRow("a tab inside, a tab at the end") << QByteArray("B\t1\nB-2\t\n") << QStringList{"B-2\t"}
                                                    << QStringList{
                                                           "stdin: board id 'B\\t1' holds a control "
                                                           "character; skipped"};
    QTest::newRow("UTF-8 kept") << QByteArray("Плата-№1\n") << QStringList{"Плата-№1"} << QStringList();
}

// Three threads take part: the reader's own, which makes the callbacks, one that writes the input,
// and this one, which waits. The three callbacks pass on a line, the end of the input and a
// refusal, and all of them write under the mutex.
void tst_Cli::stdinLines()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, refusals);
    int fds[2] = {-1, -1};
    // Unlike Pipe's, these descriptors block: the reader has to wait for input that has not been
    // written yet.
    QCOMPARE(pipe2(fds, O_CLOEXEC), 0);
    std::mutex mutex;
    std::condition_variable changed;
    QStringList got;
    QStringList why;
    bool ended = false;
    {
        StdinLines reader(
            [&](const QString &line) {
                const std::lock_guard lock(mutex);
                got << line;
            },
            [&] {
                const std::lock_guard lock(mutex);
                ended = true;
                changed.notify_all();
            },
            [&](const QString &text) {
                const std::lock_guard lock(mutex);
                why << text;
            },
            fds[0]);
        // The megabytes of one row are far more than a pipe holds, so the write can finish only
        // while the reader is taking bytes out at the other end.
        std::thread writer([&] {
            for (qsizetype at = 0; at < input.size();) {
                // write may take fewer bytes than it was offered, so the loop goes on from where
                // it stopped.
                const ssize_t n = write(fds[1], input.constData() + at, size_t(input.size() - at));
                if (n <= 0)
                    break;
                at += n;
            }
            // Closing the last write end is what ends the input. Without it the reader would wait
            // for more, and ended would stay false.
            close(fds[1]);
        });
        writer.join();
        // Declared after the reader and so released before the reader is destroyed; a callback
        // that is still finishing can then take the mutex.
        std::unique_lock lock(mutex);
        // The condition is looked at before waiting, so an end that has already come is not
        // missed. Thirty seconds is a limit for a reader that hangs, not a delay.
        QVERIFY(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended; }));
    }
    close(fds[0]);
    // Read without the lock, which is sound because the reader is gone by now and no callback can
    // add to the lists.
    QCOMPARE(got, lines);
    QCOMPARE(why, refusals);
}

// A triggered run whose slot has no adapter ends with stdin, saying which ids
// were read for nothing; one whose slot has its adapter is left to the slot,
// which runs the ids read first. A board is called off only when its update
// ended so.
void tst_Cli::loopWatch_data()
{
    QTest::addColumn<bool>("adapterAtStart");
    QTest::addColumn<QStringList>("steps"); // a slot state, "line", "arrived", "end" or "ended OUTCOME"
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<QString>("told");
    QTest::addColumn<bool>("calledOff");
    const QString none;
    // Stopped, but with no message: no id was read, so nothing was lost that the user should hear
    // of.
    QTest::newRow("empty input, no adapter") << false << QStringList{"end"} << true << none << false;
    QTest::newRow("empty input, slot unplugged") << true << QStringList{"unplugged", "end"} << true << none << false;
    // Two lines were read and no board arrived to use them, so both are counted as not updated.
    QTest::newRow("ids read, no adapter")
        << false << QStringList{"unplugged", "line", "line", "end"} << true
        << QStringLiteral("stdin has ended and the slot has no adapter: 2 board ids read were not updated") << false;
    // The adapter was there at the start, so the slot is trusted to come up, and the id already
    // read is left for it. The input ending is not enough to stop the run.
    QTest::newRow("input ends before the slot's first word")
        << true << QStringList{"line", "end", "waiting"} << false << none << false;
    // Two ids are read and one board arrives, so one id is left over: 2 - 1 = 1. The run stops at
    // the last step, when the adapter is gone after the end of input; the failed update before it
    // does not stop it.
    QTest::newRow("adapter pulled after the end, during an update")
        << true << QStringList{"waiting",         "line",   "line",     "end", "arrived", "updating",
                               "ended port_lost", "failed", "unplugged"}
        << true << QStringLiteral("stdin has ended and the slot has no adapter: 1 board id read was not updated")
        << false;
    // While stdin is open the adapter may be plugged in again, so an unplugged slot does not end
    // the run.
    QTest::newRow("no end of input, unplugged") << true << QStringList{"unplugged"} << false << none << false;
    QTest::newRow("a board called off") << true << QStringList{"arrived", "updating", "ended cancelled"} << false
                                        << none << true;
}

// Plays the steps of a row into a LoopWatch by direct calls, in order, so the outcome does not
// depend on threads or time.
void tst_Cli::loopWatch()
{
    QFETCH(bool, adapterAtStart);
    QFETCH(QStringList, steps);
    QFETCH(bool, stopped);
    QFETCH(QString, told);
    QFETCH(bool, calledOff);
    QStringList tells;
    int stops = 0;
    LoopWatch watch(adapterAtStart, [&tells](const QString &line) { tells << line; });
    // Counted and not just noted, so that a run told to stop twice fails as well.
    watch.setStopTaking([&stops] { ++stops; });
    const QHash<QString, SlotState> states{{"unplugged", SlotState::Unplugged}, {"waiting", SlotState::Waiting},
                                           {"updating", SlotState::Updating},   {"failed", SlotState::Failed},
                                           {"passed", SlotState::Passed},       {"stopped", SlotState::Stopped}};
    // The steps are matched by their text: a slot state first, then the other words. "ended " has
    // a blank at its end to keep it apart from "end". A step spelled in no known way does nothing.
    for (const QString &step : steps) {
        if (states.contains(step))
            watch.stateChanged(QStringLiteral("ttyACM0"), states.value(step));
        else if (step == u"line")
            watch.lineRead();
        else if (step == u"arrived")
            watch.boardArrived();
        else if (step == u"end")
            watch.inputEnded();
        else if (step.startsWith(u"ended ")) {
            BoardReport report;
            // "ended cancelled" gives Cancelled and any other ending here gives PortLost;
            // calledOff is expected for the first and not for the second.
            report.last.outcome = step.endsWith(u"cancelled") ? UpdateOutcome::Cancelled : UpdateOutcome::PortLost;
            watch.boardEnded(report);
        }
    }
    QCOMPARE(stops, stopped ? 1 : 0);
    QCOMPARE(tells, told.isEmpty() ? QStringList() : QStringList{told});
    QCOMPARE(watch.calledOff(), calledOff);
}

// A password in --records' URI is overwritten in the process's arguments
// once read, byte for byte, so that ps shows it no more; nothing else is.
void tst_Cli::hideRecordsPassword_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("shown");
    const auto same = [](const QStringList &args) { return args; };
    // s3cret has six letters and is replaced by six stars. The text has to keep its length, since
    // it is overwritten where it stands.
    QTest::newRow("user part, joined") << QStringList{"--records=postgresql://line:s3cret@db/flash", "img"}
                                       << QStringList{"--records=postgresql://line:******@db/flash", "img"};
    QTest::newRow("user part, next word") << QStringList{"--records", "postgres://line:s3cret@db:5432/flash"}
                                          << QStringList{"--records", "postgres://line:******@db:5432/flash"};
    // The stars cover the password as it is written: p%40ss takes six bytes, although it stands
    // for the five characters p@ss with its encoded sign.
    QTest::newRow("percent-encoded @") << QStringList{"--records", "postgresql://u:p%40ss@h:5433/db?sslmode=require"}
                                       << QStringList{"--records", "postgresql://u:******@h:5433/db?sslmode=require"};
    // A password can also be a parameter of the URI. It ends at the next ampersand, and the
    // parameters around it stay readable.
    QTest::newRow("a parameter") << QStringList{"--records",
                                                "postgresql://line@/flash?host=/run/postgresql&password=s3cret&a=b"}
                                 << QStringList{"--records",
                                                "postgresql://line@/flash?host=/run/postgresql&password=******&a=b"};
    QTest::newRow("no password") << same({"--records", "postgresql://line@db/flash"})
                                 << same({"--records", "postgresql://line@db/flash"});
    // The path holds a colon and an at sign as a URI with a password would, but it is a file name
    // and has to stay as it is.
    QTest::newRow("a file") << same({"--records", "/srv/a:b@c.sqlite"}) << same({"--records", "/srv/a:b@c.sqlite"});
    // After -- the word is an image name and not an option, so it is left alone even though it
    // looks like one.
    QTest::newRow("after --") << same({"--", "--records=postgresql://u:p@h/d"})
                              << same({"--", "--records=postgresql://u:p@h/d"});
    QTest::newRow("an image named so") << same({"postgresql://u:p@h/d"}) << same({"postgresql://u:p@h/d"});
}

// Builds an argument list as main would get it, lets it be overwritten in place and reads it back
// through the same pointers.
void tst_Cli::hideRecordsPassword()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, shown);
    QList<QByteArray> bytes{"quillmar-flash"};
    for (const QString &a : args)
        bytes << a.toUtf8();
    // The pointers lead into the buffers held by bytes, so that list must not change or go away
    // while they are in use. data() makes each buffer the array's own and writable. There is no
    // null pointer at the end; the count alone says how many there are.
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    HideRecordsPassword(int(argv.size()), argv.data());
    QStringList after;
    // Starts at 1 to leave out the program's name, which the expected lists do not hold.
    for (qsizetype i = 1; i < bytes.size(); ++i)
        after << QString::fromUtf8(argv[size_t(i)]);
    QCOMPARE(after, shown);
}

void tst_Cli::recordsChoice_data()
{
    QTest::addColumn<QStringList>("args");
    // Text in a column cannot be missing, so a marker stands for a variable that is not set. An
    // empty one is a case of its own.
    QTest::addColumn<QString>("environment"); // "(unset)": not set
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("where"); // the path, the display text or the refusal
    QTest::addColumn<bool>("asked");
    const QString unset = QStringLiteral("(unset)");
    const int none = int(RecordsLocation::Kind::None);
    const int sqlite = int(RecordsLocation::Kind::Sqlite);
    const int postgres = int(RecordsLocation::Kind::Postgres);
    // Outside the values of Kind, which recordsChoice relies on when it takes a negative kind for
    // a refusal.
    const int refused = -1;
    // asked is false when the place was not named by the user. A file named in the environment
    // counts as asked for, like one given by option.
    QTest::newRow("default") << QStringList{"img"} << unset << sqlite << DefaultRecordsPath() << false;
    QTest::newRow("environment empty: default") << QStringList{"img"} << "" << sqlite << DefaultRecordsPath() << false;
    QTest::newRow("environment file") << QStringList{"img"} << "/srv/r.sqlite" << sqlite << "/srv/r.sqlite" << true;
    // The word none in the environment is not taken for a file of that name; it turns the records
    // off, as --no-records does.
    QTest::newRow("environment none") << QStringList{"img"} << "none" << none << "" << false;
    QTest::newRow("option over environment")
        << QStringList{"--records", "/tmp/o.sqlite", "img"} << "/srv/r.sqlite" << sqlite << "/tmp/o.sqlite" << true;
    QTest::newRow("no records over environment")
        << QStringList{"--no-records", "img"} << "/srv/r.sqlite" << none << "" << false;
    // The password secret has six letters and is shown as three stars, so this text, unlike the
    // overwritten arguments, does not give away its length.
    QTest::newRow("server, password hidden")
        << QStringList{"--records", "postgresql://line:secret@db:5433/flash", "img"} << unset << postgres
        << "postgresql://line:***@db:5433/flash" << true;
    // port is no number, so the URI cannot be read. The refusal starts with the variable's name,
    // because no option on the command line is at fault.
    QTest::newRow("server URI not understood")
        << QStringList{"img"} << "postgresql://line:secret@db:port/flash" << refused << "QUILLMAR_RECORDS: " << true;
}

void tst_Cli::recordsChoice()
{
    QFETCH(QStringList, args);
    QFETCH(QString, environment);
    QFETCH(int, kind);
    QFETCH(QString, where);
    QFETCH(bool, asked);
    const auto options = std::get<FlashOptions>(ParseFlashArguments(args));
    // A variable that is not set is passed as no value and an empty one as an empty text, so both
    // can be told apart by the code under test.
    const auto choice = ChooseRecords(options, environment == u"(unset)" ? std::nullopt : std::optional(environment));
    // For a refusal, where holds just the start of the message. The rest is not compared, but it
    // must not quote the password.
    if (kind < 0) {
        const QString *why = std::get_if<QString>(&choice);
        QVERIFY(why);
        QVERIFY2(why->startsWith(where) && !why->contains("secret"), qPrintable(*why));
        return;
    }
    const auto &kept = std::get<RecordsChoice>(choice);
    QCOMPARE(int(kept.location.kind), kind);
    QCOMPARE(kept.asked, asked);
    // The path is compared for a file and the display text for a server. When no records are kept
    // there is no place to compare.
    if (kept.location.kind == RecordsLocation::Kind::Sqlite)
        QCOMPARE(kept.location.path, where);
    else if (kept.location.kind == RecordsLocation::Kind::Postgres)
        QCOMPARE(kept.location.displayText(), where);
}

void tst_Cli::jsonLines()
{
    Pipe out, err;
    Console console(false, out.fds[1], err.fds[1]);
    // The fourth argument is what puts the port into each object and in front of the lines on
    // stderr; with false, as in progressLines, neither names it.
    JsonOutputs json(console, "ttyACM1", "SN-2", true, ProgressMode::None, false);
    json.LogLine({.code = QLatin1StringView("bank_committed"),
                  .text = QStringLiteral("Сектор 1 \"кавычки\""),
                  .fields = {{QLatin1StringView("bank"), 1}, {QLatin1StringView("address"), qint64(0x08008000)}}});
    json.portOpened("ttyACM1");
    // Attempt 1 ended in a timeout, and true says that another attempt follows, so it is not the
    // final result. It carries no word on a record, while the report after it says that its record
    // was not kept.
    json.attemptEnded({"ttyACM1", "SN-2", UpdateOutcome::BootTimeout, 1, 5, {}, {}, {}}, true);
    json.attemptEnded({"ttyACM1", "SN-2", UpdateOutcome::CrcMismatch, 2, 12.3456, false, {}, {}}, false);

    const QStringList lines = out.lines();
    // One line each for the log entry, the port being opened and the two results.
    QCOMPARE(lines.size(), 4);
    for (const QString &line : lines) {
        // The event comes first in the text of the line. That is checked on the raw text, because
        // a parsed object no longer shows the order it was written in.
        QVERIFY2(line.startsWith(u"{\"event\":\""), qPrintable(line));
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(line));
        QCOMPARE(o.value("port").toString(), QString("ttyACM1")); // every object, with --all
    }
    const QJsonObject log = QJsonDocument::fromJson(lines[0].toUtf8()).object();
    // The quotes in the text have to be escaped and the Cyrillic letters kept, so that the text
    // reads back unchanged.
    QCOMPARE(log.value("text").toString(), QStringLiteral("Сектор 1 \"кавычки\""));
    QCOMPARE(log.value("code").toString(), QString("bank_committed"));
    QCOMPARE(log.value("bank").toInteger(), 1);
    QCOMPARE(log.value("address").toInteger(), 0x08008000);
    // A result that another attempt follows says so.
    const QJsonObject retried = QJsonDocument::fromJson(lines[2].toUtf8()).object();
    QCOMPARE(retried.value("outcome").toString(), QString("boot_timeout"));
    // A missing key would also read as false, so the type is checked first.
    QVERIFY(retried.value("final").isBool() && !retried.value("final").toBool());
    // Without a record (none kept, or none for the attempt) nothing is said of one.
    QVERIFY(!retried.contains("recorded"));
    // People reading stderr get both endings as well: the retry is announced with the number of
    // the next attempt, and the last failure names its cause.
    QCOMPARE(err.lines(), (QStringList{"quillmar-flash: ttyACM1: attempt 1 ended boot_timeout; starting attempt 2",
                                       "quillmar-flash: ttyACM1: not flashed: crc_mismatch: CRC неверный"}));
    const QJsonObject result = QJsonDocument::fromJson(lines[3].toUtf8()).object();
    QVERIFY(result.value("final").toBool(false));
    QCOMPARE(result.value("event").toString(), QString("result"));
    QCOMPARE(result.value("serial").toString(), QString("SN-2"));
    QVERIFY(result.value("recorded").isBool() && !result.value("recorded").toBool());
    QCOMPARE(result.value("outcome").toString(), QString("crc_mismatch"));
    // The default is true, so a missing "ok" fails here and cannot pass as false.
    QCOMPARE(result.value("ok").toBool(true), false);
    // Seconds are rounded to three places: 12.3456 gives 12.346.
    QCOMPARE(result.value("seconds").toDouble(), 12.346);
    QCOMPARE(result.value("attempt").toInt(), 2);
    // The cause as the record would word it; no record, no id.
    QCOMPARE(result.value("detail").toString(), QStringLiteral("CRC неверный"));
    QVERIFY(!result.contains("record"));

    // The text comes back without a line end.
    QCOMPARE(JsonOutputs::line("load", {}), QByteArray(R"({"event":"load"})"));
}

void tst_Cli::verdictLines_data()
{
    // What stderr says of an update, in full: a failure always leaves one
    // line naming its cause, quiet or not, text or JSON; a success its line
    // unless quiet; a run that ended before any port said why already.
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("lostFrame");
    QTest::addColumn<QStringList>("err");
    // Frames are counted from 1 and bytes from 0. At 50 bytes a frame, nine frames cover bytes 0
    // to 449, so byte 450 is the first of frame 10.
    const QString lost = QStringLiteral(
        "bank 1 at 0x800C800 lost data frame 10 (bytes from 450 of the bank): the rest of the bank was not sent");
    const int crc = int(UpdateOutcome::CrcMismatch);
    const int flashed = int(UpdateOutcome::Flashed);
    // The 14.94 seconds in the test's report are shown with one decimal, as 14.9.
    QTest::newRow("flashed") << false << false << flashed << "ttyACM0" << false
                             << QStringList{"quillmar-flash: flashed 30000 bytes at 0x0800C800 in 14.9 s"};
    QTest::newRow("flashed, quiet") << false << true << flashed << "ttyACM0" << false << QStringList();
    // With JSON on stdout, stderr still has the line for a person to read.
    QTest::newRow("flashed, JSON") << true << false << flashed << "ttyACM0" << false
                                   << QStringList{"quillmar-flash: flashed 30000 bytes at 0x0800C800 in 14.9 s"};
    // The loss is told twice: when it happens, and again as the cause of the failure. Quiet drops
    // the first line and keeps the second, as the next row shows.
    QTest::newRow("a lost frame") << false << false << crc << "ttyACM0" << true
                                  << QStringList{"quillmar-flash: " + lost,
                                                 "quillmar-flash: not flashed: crc_mismatch: " + lost};
    QTest::newRow("a lost frame, quiet") << false << true << crc << "ttyACM0" << true
                                         << QStringList{"quillmar-flash: not flashed: crc_mismatch: " + lost};
    QTest::newRow("a lost frame, quiet JSON") << true << true << crc << "ttyACM0" << true
                                              << QStringList{"quillmar-flash: not flashed: crc_mismatch: " + lost};
    // No frame was lost here, so the cause is the outcome's own line from the log, in the language
    // that the test sets.
    QTest::newRow("no answer, quiet") << false << true << int(UpdateOutcome::BootTimeout) << "ttyACM0" << false
                                      << QStringList{
                                             "quillmar-flash: not flashed: boot_timeout: Превышено время ожидания 0"};
    // An empty port means that the run ended before one was chosen. Its failure is the exception
    // that leaves no line here.
    QTest::newRow("no port, said before")
        << false << true << int(UpdateOutcome::NoAdapter) << "" << false << QStringList();
}

void tst_Cli::verdictLines()
{
    QFETCH(bool, json);
    QFETCH(bool, quiet);
    QFETCH(int, outcome);
    QFETCH(QString, port);
    QFETCH(bool, lostFrame);
    QFETCH(QStringList, err);
    SpeakLanguage(Language::Russian); // the outcomes' own lines as the log says them
    Pipe out, errPipe;
    Console console(false, out.fds[1], errPipe.fds[1]);
    // Both kinds of output are driven through their common base, so text and JSON go through the
    // same calls and can be held to the same lines on stderr.
    std::unique_ptr<FlashOutputs> outputs;
    if (json)
        outputs = std::make_unique<JsonOutputs>(console, port, "SN-1", false, ProgressMode::None, quiet);
    else
        outputs = std::make_unique<TextOutputs>(console, port, "SN-1", false, ProgressMode::None, quiet);
    // The address and the size are not part of the report. They are set beforehand, and the line
    // for a flashed board takes its 30000 bytes at 0x0800C800 from them.
    outputs->setStartAddress(0x0800C800);
    outputs->setMaximum(30000);
    if (lostFrame)
        outputs->dataFrameLost(1, 0x0800C800, 450);
    outputs->attemptEnded({port, "SN-1", UpdateOutcome(outcome), 1, 14.94, {}, {}, {}}, false);
    QCOMPARE(errPipe.lines(), err);
}

void tst_Cli::progressLines_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("stdoutLines");
    QTest::addColumn<int>("stderrLines");
    // 45,000 bytes in 50-byte frames: 900 steps, 101 whole percents (0 to 100).
    QTest::newRow("lines") << false << int(ProgressMode::Lines) << 0 << 101;
    QTest::newRow("none") << false << int(ProgressMode::None) << 0 << 0;
    // Auto draws nothing on stderr when that is a pipe, so a log file is not filled with
    // percentages unless lines are asked for.
    QTest::newRow("auto into a pipe") << false << int(ProgressMode::Auto) << 0 << 0;
    // With JSON the progress goes to stdout as objects even in auto mode, while stderr stays
    // empty. Asking for lines fills both, and none silences both.
    QTest::newRow("json") << true << int(ProgressMode::Auto) << 101 << 0;
    QTest::newRow("json, lines") << true << int(ProgressMode::Lines) << 101 << 101;
    QTest::newRow("json, none") << true << int(ProgressMode::None) << 0 << 0;
}

void tst_Cli::progressLines()
{
    QFETCH(bool, json);
    QFETCH(int, mode);
    QFETCH(int, stdoutLines);
    QFETCH(int, stderrLines);
    Pipe out, err;
    Console console(false, out.fds[1], err.fds[1]);
    const ProgressMode progress = ProgressMode(mode);
    std::unique_ptr<FlashOutputs> o;
    if (json)
        o = std::make_unique<JsonOutputs>(console, "ttyACM0", "", false, progress, false);
    else
        o = std::make_unique<TextOutputs>(console, "ttyACM0", "", false, progress, false);
    o->setMaximum(45000);
    // Gives the line for 0 percent; the 900 steps after it add the lines for 1 to 100.
    o->setPosition(0);
    // One percent of 45,000 is 450 bytes, or nine steps, so eight steps out of nine must write
    // nothing.
    for (int i = 0; i < 900; ++i)
        o->advance(50);
    // Nothing is read before all the steps are done, so the pipe has to hold the whole output. 101
    // lines of fewer than 50 bytes stay far below its usual 64 KiB.
    const QStringList outLines = out.lines();
    const QStringList errLines = err.lines();
    QCOMPARE(outLines.size(), stdoutLines);
    QCOMPARE(errLines.size(), stderrLines);
    if (stderrLines > 0) {
        // The percentage is padded to three places, which keeps the rest of the line from moving
        // as the number grows.
        QCOMPARE(errLines.first(), QString("  0% 0/45000 bytes"));
        QCOMPARE(errLines.last(), QString("100% 45000/45000 bytes"));
    }
    if (stdoutLines > 0)
        QCOMPARE(outLines.last(), QString(R"({"event":"progress","done":45000,"total":45000})"));
}

void tst_Cli::deviceStrings_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "QUILLMAR-SIM-1"
                           << "QUILLMAR-SIM-1";
    QTest::newRow("tab") << "SN\t1"
                         << "SN\\t1";
    QTest::newRow("line breaks") << "a\r\nb"
                                 << "a\\r\\nb";
    QTest::newRow("colour change") << "\x1b[31mred"
                                   << "\\x1b[31mred";
    // U+009B is a control character above ASCII, and some terminals take it for the start of a
    // command. It is added as a QChar because a lone byte of that value in the literal would not
    // be valid UTF-8.
    QTest::newRow("bell, delete, C1") << QString("\x07\x7f") + QChar(0x9B) << "\\x07\\x7f\\x9b";
    // U+202E makes the text after it run from right to left, which could disguise a serial number.
    // It is a format character and not a control one, and is written with four digits.
    QTest::newRow("direction override") << QString("ab") + QChar(0x202E) + "cd"
                                        << "ab\\u202ecd";
    QTest::newRow("not ASCII, shown as it is") << "Zerlo-Ü-№5"
                                               << "Zerlo-Ü-№5";
}

void tst_Cli::deviceStrings()
{
    // A serial number or description from a USB descriptor reaches the
    // terminal in --list, in the refusals that list adapters and in --all's
    // summary: in none may it add a column or change the terminal.
    QFETCH(QString, raw);
    QFETCH(QString, shown);
    QCOMPARE(Printable(raw), shown);

    AdapterPort a = Adapter(1);
    a.serialNumber = raw;
    a.description = raw;
    const QString line = AdapterLine(a);
    // Three tabs separate four columns: device, by-id link, serial number and description. A raw
    // tab in either of the last two would raise the count.
    QCOMPARE(line.count(u'\t'), 3);
    QCOMPARE(line.section(u'\t', 2, 2), shown);
    QCOMPARE(line.section(u'\t', 3, 3), shown);

    // The added x makes a serial number that no adapter has, so the refusal has to quote what was
    // asked for and also list what is there.
    const AdapterChoice absent = ChooseAdapters({a, Adapter(2)}, {{}, raw + u'x', false}, Resolve);
    QVERIFY(absent.refusal);
    QVERIFY2(absent.message.startsWith(QStringLiteral("no Zerlo adapter with serial number %1x;").arg(shown)),
             qPrintable(absent.message));
    // Two adapters with the same serial number: asking for it does not single out one, so it is
    // refused and not settled by taking the first.
    const AdapterChoice twice = ChooseAdapters({a, a}, {{}, raw, false}, Resolve);
    QVERIFY(twice.refusal);
    for (const QString &text : {absent.message, twice.message}) {
        // Line breaks and tabs are allowed because the message uses them to lay out its list. Any
        // other control or format character must have come from the device unescaped.
        for (const QChar c : text)
            QVERIFY2(c == u'\n' || c == u'\t'
                         || (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format),
                     qPrintable(Printable(text)));
    }

    // A summary line has the port, the serial number and the outcome; the serial number is written
    // out in the same way as in the list.
    const QStringList summary = SummaryLines({{"ttyACM0", raw, UpdateOutcome::Flashed, 1, 1, {}, {}, {}}});
    QCOMPARE(summary, QStringList{"ttyACM0\t" + shown + "\tflashed"});
}

void tst_Cli::serialNumberText_data()
{
    QTest::addColumn<QByteArray>("descriptor"); // the bytes the device sent
    QTest::addColumn<QString>("text");
    QTest::newRow("ASCII") << QByteArray("QUILLMAR-SIM-1") << "QUILLMAR-SIM-1";
    // The literal is split so that the 5 is not read as a third digit of the escape before it.
    QTest::newRow("UTF-8") << QByteArray(
        "Zerlo-\xc3\x9c-\xe2\x84\x96"
        "5") << "Zerlo-Ü-№5";
    // e9 is é in Latin-1, but followed by t it is not valid UTF-8. The text is then kept as
    // Latin-1 rather than filled with replacement characters.
    QTest::newRow("not UTF-8, kept") << QByteArray("SN-\xe9t\xe9") << "SN-été";
}

void tst_Cli::serialNumberText()
{
    // Qt lists a descriptor's bytes as Latin-1; --list must show the serial
    // number a user then types to --serial.
    QFETCH(QByteArray, descriptor);
    QFETCH(QString, text);
    // fromLatin1 turns each byte into one character, the form in which Qt lists it; the original
    // bytes can be recovered from that and read as UTF-8.
    QCOMPARE(UsbDescriptorText(QString::fromLatin1(descriptor)), text);
    QCOMPARE(UsbDescriptorText(text), text); // text already decoded stays as it is
    AdapterPort a = Adapter(1);
    a.serialNumber = UsbDescriptorText(QString::fromLatin1(descriptor));
    const AdapterChoice choice = ChooseAdapters({a, Adapter(2)}, {{}, text, false}, Resolve);
    // A second adapter is present, so the match has to come from the serial number and not from
    // there being just one to take.
    QCOMPARE(choice.adapters.size(), 1);
    QCOMPARE(choice.adapters.first().systemLocation, a.systemLocation);
}

void tst_Cli::helpText()
{
    // The text is broken into lines, so the checks on phrases join its white space first;
    // otherwise a phrase split over two lines would not be found.
    const QString help = UsageText();
    // Every way to exit 2 is named, so a script knows nothing was touched.
    for (const char *why :
         {"bad arguments", "past the end", "disagrees with the file", "other than the pinned one", "none chosen"})
        QVERIFY2(help.simplified().contains(QLatin1String(why)), why);
    // How a negative address counts, and that $ needs quoting in a shell.
    QVERIFY(help.simplified().contains("negative number counts back from 2^32"));
    // Inside single quotes a shell leaves the dollar sign alone; without them $800C800 would be
    // expanded before the program sees it.
    QVERIFY(help.contains("'$800C800'"));
    // A device that never answered is retried too, as the worker does.
    const QString retries = help.simplified().section("--retries", 1).section("--format", 0, 0);
    QVERIFY2(retries.contains("never answered") && !retries.contains("reached the device"), qPrintable(retries));
}

// The exit status follows from how the updates ended and not from the signal. A line about
// stopping is expected just when the signal cut an update short, which shows as a Cancelled
// report.
void tst_Cli::endOfRun_data()
{
    QTest::addColumn<QList<AttemptReport>>("reports");
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("stopLine");
    const auto report = [](UpdateOutcome outcome) { return AttemptReport{"ttyACM0", {}, outcome, 1, 1, {}, {}, {}}; };
    const AttemptReport flashed = report(UpdateOutcome::Flashed);
    const AttemptReport mismatch = report(UpdateOutcome::CrcMismatch);
    const AttemptReport cut = report(UpdateOutcome::Cancelled);
    QTest::newRow("flashed") << QList{flashed} << 0 << 0 << false;
    QTest::newRow("not flashed") << QList{mismatch} << 0 << 1 << false;
    QTest::newRow("all flashed") << QList{flashed, flashed, flashed} << 0 << 0 << false;
    // One board that failed makes the whole run a failure, even when the last one was flashed.
    QTest::newRow("one of all not") << QList{flashed, mismatch, flashed} << 0 << 1 << false;
    // A stop that came when every update had already ended changes nothing.
    QTest::newRow("signal after the flash") << QList{flashed} << SIGTERM << 0 << false;
    QTest::newRow("signal after all flashed") << QList{flashed, flashed} << SIGHUP << 0 << false;
    // The failure was there before the signal, so the status is 1 without a line about stopping.
    QTest::newRow("signal after a failure") << QList{mismatch} << SIGINT << 1 << false;
    QTest::newRow("signal cut the update") << QList{cut} << SIGTERM << 1 << true;
    QTest::newRow("signal cut one of all") << QList{flashed, cut} << SIGINT << 1 << true;
}

void tst_Cli::endOfRun()
{
    QFETCH(QList<AttemptReport>, reports);
    QFETCH(int, signal);
    QFETCH(int, status);
    QFETCH(bool, stopLine);
    const RunEnd end = EndOfRun(reports, signal);
    QCOMPARE(int(end.status), status);
    QCOMPARE(!end.stopLine.isEmpty(), stopLine);
    // The signal is given by its number: a run cut by SIGTERM says signal 15 on Linux.
    if (stopLine)
        QCOMPARE(end.stopLine, QStringLiteral("stopped by signal %1; the device is left mid-update").arg(signal));
}

void tst_Cli::endOfRecords_data()
{
    QTest::addColumn<int>("status"); // as the updates ended
    QTest::addColumn<int>("notKept");
    QTest::addColumn<int>("expected");
    QTest::newRow("flashed, on the record") << 0 << 0 << 0;
    // Status 3 is kept for a board that is flashed while its record is missing, so a script can
    // tell it from a failed update and need not flash again.
    QTest::newRow("flashed, a record not kept") << 0 << 1 << 3;
    QTest::newRow("flashed, two records not kept") << 0 << 2 << 3;
    // A failure is a failure, on the record or not.
    QTest::newRow("failed, on the record") << 1 << 0 << 1;
    QTest::newRow("failed, a record not kept") << 1 << 1 << 1;
}

void tst_Cli::endOfRecords()
{
    QFETCH(int, status);
    QFETCH(int, notKept);
    QFETCH(int, expected);
    // The path holds an escape character to check that it is written out in the message, as text
    // from outside is elsewhere.
    const RunEnd end = EndOfRecords(ExitStatus(status), notKept, QStringLiteral("/srv/r\x1b.sqlite"));
    QCOMPARE(int(end.status), expected);
    // The number is worded as 1 record or 2 records, so both forms have a row.
    if (expected == 3)
        QCOMPARE(end.stopLine,
                 QStringLiteral("flashed, but not on the record: %1 not kept at /srv/r\\x1b.sqlite")
                     .arg(notKept == 1 ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(notKept)));
    else
        QVERIFY(end.stopLine.isEmpty());
}

void tst_Cli::progressFitsTerminal_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("ports");
    for (const int columns : {20, 40, 80, 132}) {
        // With 8 ports the last check of the test asks for every port at 80 columns, as 8 * 9 = 72
        // fits, but not at 20 or 40. With 2 ports it is asked for at every width, as 18 is less
        // than 20.
        for (const int ports : {1, 2, 8}) {
            QTest::addRow("%d columns, %d ports", columns, ports) << columns << ports;
        }
    }
}

void tst_Cli::progressFitsTerminal()
{
    // The progress line is redrawn with \r and erased with \033[K: that only
    // works while it never wraps, so it must fit the terminal as drawn.
    QFETCH(int, columns);
    QFETCH(int, ports);
    // A pseudo-terminal stands in for the screen: the Console draws on the slave side, and the
    // test reads from the master side what a terminal would receive.
    int master = -1, slave = -1;
    winsize size{};
    // The width is set when the terminal is opened. It is not passed to the Console, which has to
    // find it out from the descriptor it is given.
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    QVERIFY(openpty(&master, &slave, nullptr, nullptr, &size) == 0);
    termios raw{};
    tcgetattr(slave, &raw);
    // Without raw mode the terminal would turn each line feed into a carriage return and a line
    // feed, and the splitting at carriage returns below would see cuts that the Console did not
    // make.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // Lets drain stop when nothing is left to read, where a blocking read would wait for more.
    fcntl(master, F_SETFL, O_NONBLOCK);
    Pipe out;
    QByteArray drawn;
    // Called after every round and not just at the end: a terminal's buffer is small, and a write
    // to the slave would block once it is full.
    const auto drain = [&] {
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
            drawn.append(buf, n);
    };
    {
        // The Console lives in a block of its own, so that anything it writes when it is destroyed
        // is still read by the drain after it, before the terminal is closed.
        Console console(true, out.fds[1], slave);
        for (int percent = 0; percent <= 100; percent += 25) {
            // A single port is drawn without a name, several with theirs. One percent is 450
            // bytes, so the last round shows 45000 of 45000.
            for (int k = 0; k < ports; ++k)
                console.progress(ports == 1 ? QString() : QStringLiteral("ttyACM%1").arg(k),
                                 QStringLiteral("%1% %2/45000 bytes").arg(percent, 3).arg(percent * 450));
            // An ordinary line between the redraws: it has to clear the progress line and let it
            // come back, and it is measured like the others.
            console.err(QStringLiteral("a line between"));
            drain();
        }
    }
    drain();
    close(master);
    close(slave);

    QByteArray lastProgress;
    for (QByteArray segment : drawn.split('\r')) {
        // The erase sequence takes no room on the screen and must not count towards the width. The
        // line feed is dropped for the same reason.
        segment.replace("\033[K", "").replace("\n", "");
        if (segment.contains('%'))
            lastProgress = segment;
        // Strictly less than the width: a character in the last column can already make a terminal
        // wrap. The bytes are decoded first, so that characters are counted.
        QVERIFY2(QString::fromUtf8(segment).size() < columns, segment.constData());
    }
    QVERIFY(lastProgress.contains("100%"));
    // Where there is room for every port's number and percentage, every port
    // is shown.
    if (ports > 1 && ports * 9 < columns)
        QVERIFY2(lastProgress.contains(QByteArray::number(ports - 1) + ": 100%"), lastProgress.constData());
}

void tst_Cli::portProblemText_data()
{
    using Kind = PortProblem::Kind;
    QTest::addColumn<PortProblem>("problem");
    QTest::addColumn<QString>("text");
    const QString plug = "is the adapter plugged in?";
    const QString readme = "see README, Access to a real adapter";
    const QString byId = "/dev/serial/by-id/usb-Zerlo_1-if00";
    // The fields a kind does not need keep their defaults, so a row shows what the text does
    // without them, such as a holder whose pid is not known.
    const auto problem = [](Kind kind, const QString &port, const QString &device = {}) {
        PortProblem p;
        p.kind = kind;
        p.port = port;
        p.device = device;
        return p;
    };
    PortProblem held = problem(Kind::InUse, "/dev/ttyACM0");
    held.pid = 4242;
    PortProblem named = held;
    named.process = "minicom";
    // Held by this process itself: the pid is set too, but the text expected for it does not
    // mention 77.
    PortProblem here = problem(Kind::InUse, byId, "/dev/ttyACM0");
    here.pid = 77;
    here.heldHere = true;
    // The kind for errors without wording of their own; the system's text for the error number is
    // shown, for EIO "Input/output error".
    PortProblem io = problem(Kind::SystemError, "/dev/ttyACM0");
    io.error = EIO;

    // The port is named once, whatever the kind.
    QTest::newRow("not a serial device") << problem(Kind::NotSerialDevice, "/etc/passwd")
                                         << "/etc/passwd: not a serial device";
    QTest::newRow("missing") << problem(Kind::Missing, "/dev/ttyACM9") << "/dev/ttyACM9: no such device (" + plug + ")";
    // Both names are needed here: the link that the user typed, and the device it leads to, which
    // is the part that is missing.
    QTest::newRow("link to nothing") << problem(Kind::Missing, byId, "/dev/ttyACM0")
                                     << byId + ": leads to /dev/ttyACM0, which does not exist (" + plug + ")";
    // The device is given in brackets, since the user typed the link. Without a link there is just
    // the one name, as in the rows for /dev/ttyACM0.
    QTest::newRow("detached, by link") << problem(Kind::Detached, byId, "/dev/ttyACM0")
                                       << byId + " (/dev/ttyACM0): no such device (" + plug + ")";
    QTest::newRow("link loop") << problem(Kind::LinkLoop, "/tmp/loop")
                               << "/tmp/loop: its symbolic links go round in a loop and lead to no device";
    QTest::newRow("no permission") << problem(Kind::NoPermission, "/dev/ttyACM0")
                                   << "/dev/ttyACM0: permission denied; install the udev rule (" + readme
                                          + ") or add yourself to the dialout group";
    // Without a pid the text falls back to another process; the two rows after it add the pid and
    // then the process name.
    QTest::newRow("in use, holder unknown")
        << problem(Kind::InUse, "/dev/ttyACM0") << "/dev/ttyACM0: in use by another process";
    QTest::newRow("in use, pid only") << held << "/dev/ttyACM0: in use by process 4242";
    QTest::newRow("in use, named") << named << "/dev/ttyACM0: in use by process 4242 (minicom)";
    QTest::newRow("in use here, by link") << here << byId + " (/dev/ttyACM0): already open in this process";
    // The one text that does not start with the port: it is a warning, and the flash may still go
    // on.
    QTest::newRow("ModemManager") << problem(Kind::ModemManager, "/dev/ttyACM0")
                                  << "warning: ModemManager is running and may probe /dev/ttyACM0, which upsets the "
                                     "boot loader; install the udev rule ("
                                         + readme + ") or stop ModemManager while flashing";
    QTest::newRow("other error") << io << "/dev/ttyACM0: Input/output error";
}

void tst_Cli::portProblemText()
{
    QFETCH(PortProblem, problem);
    QFETCH(QString, text);
    QCOMPARE(PortProblemText(problem), text);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Cli)
#include "tst_cli.moc"
