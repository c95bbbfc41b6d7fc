/*
 * Turns the simulator's command line into a SimOptions and builds the help text, both from one
 * table, kOptionRows. ParseSimOptions hands the arguments to ParseInto, which cuts off the command
 * after "--", divides the rest into --only scopes and runs a QCommandLineParser over each.
 * ApplyRows then calls the function stored in each row that was given, and that function converts
 * the text and stores it. The order is fixed: switches, then values for the whole run, then device
 * options, since the number of adapters must be known before a device option can be given to one.
 * A bad value throws a Refusal from any depth, and the caller gets it back as an action with a
 * reason.
 */
#include "options.h"

#include <QCommandLineParser>

#include <algorithm>
#include <cmath>
#include <memory>

namespace quillmar {

namespace {

// A double because Milliseconds compares it with the parsed fraction before converting to
// microseconds.
constexpr double kMaxMs = 600000.0;    // ten minutes: longer than any wait of the tool
// Small enough that a checked value, and the times in a PlugEvent, can be narrowed to int.
constexpr qint64 kMaxRunMs = 86400000; // a day: for times counted from the start
constexpr int kMaxBoards = 1000000;
constexpr int kHelpColumn = 24; // where an option's description starts
constexpr int kHelpWidth = 79;

// Thrown inside the parser with the reason; caught at its entry.
struct Refusal
{
    QString why;
};

// Does not return, so code after a failed check may take the value as good. The helpers below rely
// on this and have no error result of their own.
[[noreturn]] void Refuse(const QString &why)
{
    throw Refusal{why};
}

// An option's value as given, with the option's name for a refusal.
struct OptionValue
{
    // Points at a string literal, from a table row or from ParseInto, so it needs no owner.
    const char *option;
    QString text;

    QString name() const { return QString::fromLatin1(option); }
    // One piece of a compound value under the same option name: a bad MS in "--stall 0.1:x" is
    // refused as --stall with 'x' as the text.
    OptionValue part(const QString &piece) const { return {option, piece}; }
};

// Both bounds are allowed values. Callers choose bounds that fit the type they cast the result to,
// so that the cast cannot change the number.
qint64 Integer(const OptionValue &v, qint64 low, qint64 high)
{
    bool ok = false;
    const qint64 n = v.text.toLongLong(&ok);
    if (!ok || n < low || n > high)
        Refuse(QStringLiteral("--%1: '%2' is not a number from %3 to %4").arg(v.name(), v.text).arg(low).arg(high));
    return n;
}

// Milliseconds, fractions allowed, kept to the microsecond.
DeviceTime Milliseconds(const OptionValue &v)
{
    bool ok = false;
    const double ms = v.text.toDouble(&ok);
    // The finite test is needed on its own account: NaN is neither below 0 nor above the maximum,
    // so the range tests would let it through.
    if (!ok || !std::isfinite(ms) || ms < 0.0 || ms > kMaxMs)
        Refuse(QStringLiteral("--%1: '%2' is not a time from 0 to %3 ms").arg(v.name(), v.text).arg(kMaxMs));
    // Rounded to the nearest microsecond: "0.5" gives 500, "1.0006" gives 1001.
    return DeviceTime(std::llround(ms * 1000.0));
}

// Reads CODE or CODE:K. "7:2" picks the second request with code 7; a plain "7" leaves occurrence
// at 0, which RequestSelector::matches takes as every one. With occurrenceRequired, K must be
// there and be at least 1, so that exactly one request is meant.
RequestSelector Selector(const OptionValue &v, bool occurrenceRequired = false)
{
    const QStringList parts = v.text.split(u':');
    // The split gives at least one piece even for an empty value, so parts[0] exists; the empty
    // text then fails as a number.
    bool okCode = false, okNth = true;
    const uint code = parts[0].toUInt(&okCode);
    RequestSelector s;
    // The code is checked as read, before it becomes a byte: 263 is no 7.
    if (!okCode || code > 0xFF || !IsRequestCode(quint8(code)) || parts.size() > 2
        || (occurrenceRequired && parts.size() < 2))
        Refuse(QStringLiteral("--%1: bad request selector '%2'").arg(v.name(), v.text));
    s.code = RequestCode(quint8(code));
    if (parts.size() > 1) {
        const qint64 k = parts[1].toLongLong(&okNth);
        // Without occurrenceRequired an explicit 0 is accepted and means the same as no K. The
        // upper bound keeps the cast to int exact.
        if (!okNth || k < (occurrenceRequired ? 1 : 0) || k > (1 << 30))
            Refuse(QStringLiteral("--%1: bad request selector '%2'").arg(v.name(), v.text));
        s.occurrence = int(k);
    }
    return s;
}

// A share as a decimal (0.00005) or a fraction (1/20000), from 0 to 1.
double Share(const OptionValue &v)
{
    bool ok = false;
    double share = 0.0;
    // A slash decides the form: "1/20000" becomes 1.0 / 20000 = 0.00005, the same share as the
    // decimal.
    if (const qsizetype slash = v.text.indexOf(u'/'); slash >= 0) {
        bool okDen = false;
        const double num = v.text.left(slash).toDouble(&ok);
        const double den = v.text.mid(slash + 1).toDouble(&okDen);
        // Requiring a positive denominator rules out division by zero, and NaN too, which is not
        // greater than 0.
        ok = ok && okDen && den > 0.0;
        share = ok ? num / den : 0.0;
    } else {
        share = v.text.toDouble(&ok);
    }
    // One range check serves both forms, so "3/2" is refused just as "1.5" is.
    if (!ok || !std::isfinite(share) || share < 0.0 || share > 1.0)
        Refuse(QStringLiteral("--%1: '%2' is not a share from 0 to 1").arg(v.name(), v.text));
    return share;
}

// The value split at its last `parts - 1` colons (a selector before them may
// hold one of its own), as the form the value's help names.
QStringList Split(const OptionValue &v, int parts, const char *form)
{
    // Works from the right, putting each piece in front of those already found. "3:2:50" in two
    // parts gives "3:2" and "50"; in three parts "3", "2" and "50". The result holds exactly
    // `parts` pieces, so callers index it without checking, though a piece may be empty and is
    // then refused by its own conversion.
    QStringList pieces;
    QString rest = v.text;
    for (int i = 1; i < parts; ++i) {
        const qsizetype colon = rest.lastIndexOf(u':');
        if (colon < 0)
            Refuse(QStringLiteral("--%1: '%2' is not %3").arg(v.name(), v.text, QString::fromLatin1(form)));
        pieces.prepend(rest.mid(colon + 1));
        rest.truncate(colon);
    }
    pieces.prepend(rest);
    return pieces;
}

PlugEvent Plug(const OptionValue &v, bool plugIn)
{
    // "2:1500" becomes adapter 1 at 1500 ms: users count adapters from 1, PlugEvent from 0.
    // Whether that adapter exists is checked later, in CheckPlugEvents, as --adapters may not have
    // been applied yet.
    const QStringList p = Split(v, 2, "K:MS");
    return {int(Integer(v.part(p[0]), 1, SimOptions::kMaxAdapters)) - 1, int(Integer(v.part(p[1]), 0, kMaxRunMs)),
            plugIn};
}

using GlobalApply = void (*)(SimOptions &, const OptionValue &);
using DeviceApply = void (*)(AdapterSetup &, const OptionValue &);

// One option: its names, its help, and how it applies: to the whole run
// (`global`), or to a device (`device`: every adapter's, or after --only K
// adapter K's). A row with neither is handled by the parser itself.
struct OptionRow
{
    const char *name = "";      // the long name; "" for the command after "--"
    const char *valueName = ""; // "" when the option takes no value
    const char *help = "";
    GlobalApply global = nullptr;
    DeviceApply device = nullptr;
    char shortName = 0;
};

const char kPreamble[] =
    "Usage: quillmar-sim [OPTIONS] --pty\n"
    "       quillmar-sim [OPTIONS] -- COMMAND [ARGS...]\n"
    "Serves a simulated Zerlo adapter with a device's boot loader behind it.\n"
    "\n";
const char kDeviceHeading[] =
    "Faults and timing apply to every adapter; after --only K, to adapter K alone "
    "(until the next --only):";

// The order of the rows matters twice. The help lists them in this order, with the device options
// together at the end under their heading, and ApplyRows goes through them in this order whatever
// the order on the command line. Most rows assign, so a repeated option's last value stands;
// --busy-slot and --stuck-slot OR their bit in and --unplug and --replug append, so there every
// value counts.
const OptionRow kOptionRows[] = {
    {.name = "pty",
     .help = "open a pseudo-terminal, print its path, serve until killed",
     .global = [](SimOptions &o, const OptionValue &) { o.pty = true; }},
    {.valueName = "COMMAND",
     .help = "run COMMAND with USB adapters 0483:5740 present as /dev/TTY (umockdev); exit with its status"},
    {.name = "adapters",
     .valueName = "N",
     .help = "N adapters (1-8), each with its own device: ttyACM<b> to ttyACM<b+N-1> (b from --tty), serial numbers "
             "QUILLMAR-SIM-1 to QUILLMAR-SIM-N, links in /dev/serial/by-id and, one per USB socket, "
             "/dev/serial/by-path",
     .global = [](SimOptions &o,
                  const OptionValue &v) { o.adapters.resize(std::size_t(Integer(v, 1, SimOptions::kMaxAdapters))); }},
    {.name = "tty",
     .valueName = "NAME",
     .help = "the (first) adapter's tty name (default ttyACM0, or the next free numbers when a port of that name "
             "is in use on this machine: its lock files are the machine's)",
     .global =
         [](SimOptions &o, const OptionValue &v) {
             // The name stands for an entry directly in /dev, so it cannot be a path.
             if (v.text.isEmpty() || v.text.contains(u'/'))
                 Refuse(QStringLiteral("--tty: '%1' is not a device name").arg(v.text));
             o.tty = v.text;
             // main lets TtyClaim move to other numbers only if this is unset; a name the user
             // asked for is not replaced by another.
             o.ttyGiven = true;
         }},
    {.name = "flash-out",
     .valueName = "FILE",
     .help = "on exit, write the flash range the tool announced; with several adapters one file each, FILE.<tty> "
             "(e.g. FILE.ttyACM1); with --boards one per board, FILE.<tty>.<k> (k from 1; FILE.<k> with --pty)",
     .global = [](SimOptions &o, const OptionValue &v) { o.flashOut = v.text; }},
    {.name = "unplug-after",
     .valueName = "MS",
     .help = "pull the adapters out MS milliseconds after start",
     .global = [](SimOptions &o, const OptionValue &v) { o.unplugAfterMs = int(Integer(v, 0, kMaxRunMs)); }},
    {.name = "unplug",
     .valueName = "K:MS",
     .help = "pull adapter K out MS milliseconds after start, as the kernel does: udev remove events, its nodes "
             "and links gone, the open tty hung up",
     .global = [](SimOptions &o, const OptionValue &v) { o.plugEvents.push_back(Plug(v, false)); }},
    {.name = "replug",
     .valueName = "K:MS",
     .help = "plug adapter K back in MS milliseconds after start, into the same USB socket (the same by-path and "
             "by-id links) under a new tty name: replugs take the numbers after the adapters' in time order "
             "(--adapters 2: the first replug is ttyACM2); -v logs the name",
     .global = [](SimOptions &o, const OptionValue &v) { o.plugEvents.push_back(Plug(v, true)); }},
    {.name = "modem-lines",
     .help = "emulate the tty's modem lines (DTR, RTS); slower I/O",
     .global = [](SimOptions &o, const OptionValue &) { o.modemLines = true; }},
    {.name = "verbose",
     .help = "log every request and reply, and each board's arrival, to stderr",
     .global = [](SimOptions &o, const OptionValue &) { o.verbose = true; },
     .shortName = 'v'},
    {.name = "help",
     .help = "this text",
     .global = [](SimOptions &o, const OptionValue &) { o.action = SimOptions::Action::Help; },
     .shortName = 'h'},
    {.name = "version",
     .help = "the version",
     .global =
         [](SimOptions &o, const OptionValue &) {
             // Help wins over version. Within a scope the help row comes first, and this test
             // keeps a --version in a later scope from replacing it; help itself sets the action
             // without a test, so it also wins when it comes second.
             if (o.action == SimOptions::Action::Run)
                 o.action = SimOptions::Action::Version;
         },
     .shortName = 'V'},
    {.name = "only", .valueName = "K", .help = "scope the options that follow to adapter K (1-based)"},
    {.name = "never-boot",
     .help = "the boot loader never starts",
     .device = [](AdapterSetup &a, const OptionValue &) { a.faults.neverEnterBoot = true; }},
    {.name = "never-erase",
     .help = "the flash is never erased",
     .device = [](AdapterSetup &a, const OptionValue &) { a.faults.neverErase = true; }},
    {.name = "busy-slot",
     .valueName = "N",
     .help = "bank slot N (0 or 1) is busy from the start, for good",
     .device = [](AdapterSetup &a, const OptionValue &v) { a.faults.busyAlways |= kBankBusy[Integer(v, 0, 1)]; }},
    {.name = "stuck-slot",
     .valueName = "N",
     .help = "bank slot N stays busy once a bank is committed to it",
     .device = [](AdapterSetup &a, const OptionValue &v) { a.faults.busyAfterCommit |= kBankBusy[Integer(v, 0, 1)]; }},
    {.name = "check-never-ends",
     .help = "the CRC check never finishes",
     .device = [](AdapterSetup &a, const OptionValue &) { a.faults.checkNeverEnds = true; }},
    {.name = "wrong-crc",
     .help = "the CRC check always fails",
     .device = [](AdapterSetup &a, const OptionValue &) { a.faults.wrongCrc = true; }},
    {.name = "silent",
     .valueName = "CODE[:K]",
     .help = "requests with CODE (1-8), or only the K-th, are lost",
     .device = [](AdapterSetup &a, const OptionValue &v) { a.faults.silent = Selector(v); }},
    {.name = "late",
     .valueName = "CODE[:K]",
     .help = "... are answered after the tool stopped waiting",
     .device = [](AdapterSetup &a, const OptionValue &v) { a.faults.late = Selector(v); }},
    {.name = "stray-byte",
     .valueName = "CODE[:K]",
     .help = "... have a stray byte arrive just ahead of the answer",
     .device = [](AdapterSetup &a, const OptionValue &v) { a.faults.strayBefore = Selector(v); }},
    {.name = "short-status",
     .help = "status replies carry one byte",
     .device = [](AdapterSetup &a, const OptionValue &) { a.faults.shortStatus = true; }},
    {.name = "extra-bytes",
     .valueName = "N",
     .help = "N garbage bytes after every reply",
     .device = [](AdapterSetup &a, const OptionValue &v) { a.faults.extraBytes = int(Integer(v, 0, 4096)); }},
    {.name = "silent-after",
     .valueName = "K",
     .help = "the device goes dead after K requests",
     .device = [](AdapterSetup &a, const OptionValue &v) { a.faults.silentAfter = int(Integer(v, 0, 1 << 30)); }},
    {.name = "answer-ms",
     .valueName = "MS",
     .help = "the device answers a request after MS ms (default 1; fractions allowed, e.g. 0.5)",
     .device = [](AdapterSetup &a, const OptionValue &v) { a.timing.replyDelay = Milliseconds(v); }},
    {.name = "erase-ms",
     .valueName = "MS",
     .help = "erasing the flash takes MS ms (default 400)",
     .device = [](AdapterSetup &a, const OptionValue &v) { a.timing.eraseTime = Milliseconds(v); }},
    {.name = "commit-ms",
     .valueName = "MS",
     .help = "programming a bank keeps its slot busy MS ms (default 800)",
     .device = [](AdapterSetup &a, const OptionValue &v) { a.timing.commitTime = Milliseconds(v); }},
    {.name = "check-ms",
     .valueName = "MS",
     .help = "the CRC check takes MS ms (default 50)",
     .device = [](AdapterSetup &a, const OptionValue &v) { a.timing.checkTime = Milliseconds(v); }},
    {.name = "stall",
     .valueName = "P:MS",
     .help = "a random share P of the replies (0.00005 or 1/20000) comes MS ms later; later replies wait behind it",
     .device =
         [](AdapterSetup &a, const OptionValue &v) {
             // "1/20000:30" gives a share of 0.00005 and a delay of 30 ms. The share may hold a
             // slash but no colon, so the split is unambiguous.
             const QStringList p = Split(v, 2, "P:MS");
             a.timing.stallShare = Share(v.part(p[0]));
             a.timing.stallBy = Milliseconds(v.part(p[1]));
         }},
    {.name = "seed",
     .valueName = "N",
     .help = "seed for the choice of stalled replies (default fixed, so that runs repeat); adapter k uses N+k-1",
     .device =
         [](AdapterSetup &a, const OptionValue &v) {
             // Converted here rather than by Integer, whose signed 64-bit range would cut off the
             // upper half of the seeds.
             bool ok = false;
             a.timing.seed = v.text.toULongLong(&ok);
             if (!ok)
                 Refuse(QStringLiteral("--seed: '%1' is not a number from 0 to %2").arg(v.text).arg(quint64(-1)));
         }},
    {.name = "hold",
     .valueName = "CODE:K:MS",
     .help = "the reply to the K-th request with CODE comes MS ms later",
     .device =
         [](AdapterSetup &a, const OptionValue &v) {
             // Split in two, not three, because CODE:K stays whole for Selector: "3:2:50" holds
             // the reply to the second request with code 3 back by 50 ms.
             const QStringList p = Split(v, 2, "CODE:K:MS");
             a.timing.held = Selector(v.part(p[0]), true);
             a.timing.heldBy = Milliseconds(v.part(p[1]));
         }},
    {.name = "boards",
     .valueName = "N:ABSENT_MS:STAY_MS",
     .help = "boards come and go: silent for ABSENT_MS, then a new blank board in its boot loader answers (boot "
             "status bit 4 set with no EnterBoot), stays STAY_MS after its verdict (the CRC check's end), then "
             "goes silent; N boards in turn. A board whose update never reaches the check stays",
     .device =
         [](AdapterSetup &a, const OptionValue &v) {
             // "3:2000:500" means three boards, 2 s of silence before each, and 0.5 s of stay
             // after the verdict. N starts at 1 because a count of 0 in DeviceBoards stands for
             // the one board that is always there.
             const QStringList p = Split(v, 3, "N:ABSENT_MS:STAY_MS");
             a.boards.count = int(Integer(v.part(p[0]), 1, kMaxBoards));
             a.boards.absent = Milliseconds(v.part(p[1]));
             a.boards.stay = Milliseconds(v.part(p[2]));
         }},
    {.name = "app-board",
     .help = "the board runs an application: it answers nothing until EnterBoot, which takes it into its boot "
             "loader; with --boards every board arrives so",
     .device = [](AdapterSetup &a, const OptionValue &) { a.boards.application = true; }},
};

// Decides whether the parser expects a value, in which of the two passes ApplyRows handles the
// row, and what the usage line shows.
bool TakesValue(const OptionRow &row)
{
    return *row.valueName != 0;
}

// Word-wraps `text` to the help's width, every line indented to `indent`
// except the first, which continues what is already on `out`'s last line.
void Wrap(QByteArray &out, const QByteArray &text, int indent)
{
    // The position on the last line so far. Without a newline lastIndexOf gives -1, and the column
    // is then the whole size.
    int column = int(out.size() - (out.lastIndexOf('\n') + 1));
    bool lineStart = true;
    for (const QByteArray &word : text.split(' ')) {
        // The 1 is the space before the word. The first word of a line is placed without this
        // test, so a word longer than the line runs over the width instead of being cut or
        // looping.
        if (!lineStart && column + 1 + word.size() > kHelpWidth) {
            out += '\n' + QByteArray(indent, ' ');
            column = indent;
            lineStart = true;
        }
        if (!lineStart) {
            out += ' ';
            ++column;
        }
        out += word;
        column += int(word.size());
        lineStart = false;
    }
    out += '\n';
}

void AddUsageLine(QByteArray &out, const OptionRow &row)
{
    QByteArray names = "  ";
    if (row.shortName)
        names += '-' + QByteArray(1, row.shortName) + ", ";
    // The command's row has an empty name and so comes out as "-- COMMAND", with no special case.
    names += "--" + QByteArray(row.name);
    if (TakesValue(row))
        names += ' ' + QByteArray(row.valueName);
    out += names;
    // help2man reads two spaces as the end of the option; a longer one has
    // its description on the next line.
    if (names.size() + 2 > kHelpColumn)
        out += '\n' + QByteArray(kHelpColumn, ' ');
    else
        out += QByteArray(kHelpColumn - names.size(), ' ');
    Wrap(out, row.help, kHelpColumn);
}

// Each scope's parser gets the full table, so options for the whole run are accepted after --only
// too and still apply to the whole run.
void AddOptions(QCommandLineParser &p)
{
    // A single dash takes the whole word as one name: "-v" still finds the short name, while "-vh"
    // is not read as -v and -h.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const OptionRow &row : kOptionRows) {
        if (*row.name == 0)
            continue; // the command is no option
        QStringList names;
        if (row.shortName)
            names << QString(QChar::fromLatin1(row.shortName));
        names << QString::fromLatin1(row.name);
        QCommandLineOption o(names);
        // The value name is also what makes QCommandLineParser expect a value for the option.
        if (TakesValue(row))
            o.setValueName(QString::fromLatin1(row.valueName));
        p.addOption(o);
    }
}

// Applies what the parser holds of the rows that `apply` picks out, values in
// the order given, so that a repeated option's last value stands (or, for an
// option that adds up, all of them count).
template <typename Target, typename Apply>
void ApplyRows(const QCommandLineParser &p, Apply OptionRow::*apply, bool values, Target &target)
{
    // `apply` is a pointer to member that picks the column of the table, global or device;
    // `target` is the matching object, a SimOptions or an AdapterSetup. One call handles either
    // the switches or the options with values, as `values` says.
    for (const OptionRow &row : kOptionRows) {
        if (!(row.*apply) || TakesValue(row) != values || !p.isSet(QString::fromLatin1(row.name)))
            continue;
        // Runs once however often the switch was given. The loop below then has an empty list, so
        // a switch is not applied a second time.
        if (!values)
            (row.*apply)(target, {row.name, {}});
        for (const QString &v : values ? p.values(QString::fromLatin1(row.name)) : QStringList{})
            (row.*apply)(target, {row.name, v});
    }
}

// Both passes in a row, for device options. The global ones are applied with two separate calls,
// because ParseInto may stop between them.
template <typename Target, typename Apply>
void ApplyRows(const QCommandLineParser &p, Apply OptionRow::*apply, Target &target)
{
    ApplyRows(p, apply, false, target);
    ApplyRows(p, apply, true, target);
}

// Each adapter is pulled out before it is plugged back in, and only then.
void CheckPlugEvents(SimOptions &o)
{
    // A stable sort matters for equal times. Within a scope all --unplug events are added before
    // the --replug ones, so "--replug 1:500 --unplug 1:500" is taken as out, then in. The events
    // of --unplug-after are not in this list: main adds them after parsing.
    std::stable_sort(o.plugEvents.begin(), o.plugEvents.end(),
                     [](const PlugEvent &a, const PlugEvent &b) { return a.atMs < b.atMs; });
    // The state of each adapter as the events are played through in time order; all start plugged
    // in.
    std::vector<bool> plugged(o.adapters.size(), true);
    for (const PlugEvent &e : o.plugEvents) {
        const QString given =
            QStringLiteral("--%1 %2:%3").arg(e.plugIn ? u"replug" : u"unplug").arg(e.adapter + 1).arg(e.atMs);
        // Must come before the lookup below, which uses the adapter as an index.
        if (std::size_t(e.adapter) >= o.adapters.size())
            Refuse(QStringLiteral("%1: there are %2 adapters").arg(given).arg(o.adapters.size()));
        // An event that would leave the state as it is gets refused. For "--unplug 1:100 --unplug
        // 1:200" the second finds adapter 1 already out.
        if (plugged[std::size_t(e.adapter)] == e.plugIn)
            Refuse(QStringLiteral("%1: adapter %2 is %3 then")
                       .arg(given)
                       .arg(e.adapter + 1)
                       .arg(e.plugIn ? u"plugged in" : u"out"));
        plugged[std::size_t(e.adapter)] = e.plugIn;
    }
}

// A run of arguments with the same scope. The parser is held by pointer because QCommandLineParser
// cannot be copied or moved, while the vector has to move its segments as it grows.
struct Segment
{
    int only = 0; // 0: every adapter
    QStringList args;
    std::unique_ptr<QCommandLineParser> parser;
};

// Fills `o` step by step and throws a Refusal at the first thing wrong, so `o` may be half filled
// then; ParseSimOptions discards it.
void ParseInto(const QStringList &arguments, SimOptions &o)
{
    // Everything after the first "--" is the command, whatever it looks like.
    QStringList own = arguments.mid(1);
    if (const qsizetype dashes = own.indexOf(QStringLiteral("--")); dashes >= 0) {
        // Kept here as text. What main runs comes from CommandBytes, which looks for the first
        // "--" in argv itself.
        o.command = own.mid(dashes + 1);
        own = own.mid(0, dashes);
        if (o.command.isEmpty())
            Refuse(QStringLiteral("-- needs a command"));
    }

    // "--only K" splits the rest into scopes; QCommandLineParser keeps no
    // order between different options, so each scope is parsed on its own.
    std::vector<Segment> segments(1);
    // For "--seed 5 --only 2 --late 3" this gives two segments: scope 0 with "--seed 5" and scope
    // 2 with "--late 3". The first segment exists even when empty, and the code below counts on
    // that.
    for (qsizetype i = 0; i < own.size(); ++i) {
        const QString &a = own[i];
        QString k;
        if (a == u"--only") {
            if (i + 1 >= own.size())
                Refuse(QStringLiteral("--only needs a value"));
            // Steps over the value too, so that it does not end up among the scope's arguments.
            k = own[++i];
        } else if (a.startsWith(u"--only=")) {
            // 7 is the length of "--only=".
            k = a.mid(7);
        } else {
            segments.back().args << a;
            continue;
        }
        segments.push_back({});
        // Only the fixed maximum can be checked at this point. The real number of adapters is
        // compared further down, once --adapters has been applied.
        segments.back().only = int(Integer({"only", k}, 1, SimOptions::kMaxAdapters));
    }

    for (Segment &s : segments) {
        s.parser = std::make_unique<QCommandLineParser>();
        AddOptions(*s.parser);
        // The parser takes the first entry for the program's name, so that is put back in front of
        // each scope. parse() reports errors by its result, where process() would end the program.
        if (!s.parser->parse(QStringList{arguments.value(0)} + s.args))
            Refuse(s.parser->errorText());
        if (!s.parser->positionalArguments().isEmpty())
            Refuse(QStringLiteral("unexpected argument '%1'").arg(s.parser->positionalArguments().constFirst()));
    }
    // Switches first: they cannot be refused, and --help stands whatever
    // else is wrong.
    for (const Segment &s : segments)
        ApplyRows(*s.parser, &OptionRow::global, false, o);
    // Help or version is settled here, before the values are converted, so a bad value cannot turn
    // it into a refusal.
    if (o.action != SimOptions::Action::Run)
        return;
    for (const Segment &s : segments)
        ApplyRows(*s.parser, &OptionRow::global, true, o);

    // True when both are given or neither is: exactly one of the two must say where the device is
    // served.
    if (o.pty == !o.command.isEmpty())
        Refuse(QStringLiteral("give either --pty or -- COMMAND"));
    if (o.pty && o.adapters.size() > 1)
        Refuse(QStringLiteral("--adapters needs -- COMMAND: --pty serves one device"));
    if (o.pty && !o.plugEvents.empty())
        Refuse(QStringLiteral("--unplug and --replug need -- COMMAND"));
    // Needs the final number of adapters, so it follows the global values.
    CheckPlugEvents(o);

    AdapterSetup common;
    ApplyRows(*segments.front().parser, &OptionRow::device, common);
    // Each adapter draws its stalls from a seed of its own (N, N+1, ...), so
    // that they do not all stall at the same request.
    for (std::size_t i = 0; i < o.adapters.size(); ++i) {
        // Replaces the whole setup, so the scoped options have to be applied after this loop or
        // they would be lost.
        o.adapters[i] = common;
        // With --seed 100 and three adapters the seeds are 100, 101 and 102. The sum is unsigned,
        // so a seed at the top of the range wraps round to 0.
        o.adapters[i].timing.seed = common.timing.seed + i;
    }
    // Scoped options change a copy of the common setup. A value replaces the common one, but a
    // switch can only be turned on, and slot bits add up: "--busy-slot 0 --only 2 --busy-slot 1"
    // leaves both slots of adapter 2 busy. If the same adapter is scoped twice, the later scope is
    // applied on top of the earlier.
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const Segment &s = segments[i];
        if (std::size_t(s.only) > o.adapters.size())
            Refuse(QStringLiteral("--only %1: there are %2 adapters").arg(s.only).arg(o.adapters.size()));
        ApplyRows(*s.parser, &OptionRow::device, o.adapters[std::size_t(s.only - 1)]);
    }
    // Every replug uses up a new name: two adapters and one replug need three. Checking them all
    // now means a bad --tty is refused before anything is started.
    const int names = int(o.adapters.size()) + o.replugs();
    if (AdapterTtyNames(o.tty, names).isEmpty())
        Refuse(QStringLiteral("--tty: cannot count %1 tty names on from '%2': it must end in a number, the last "
                              "no more than 255")
                   .arg(names)
                   .arg(o.tty));
}

} // namespace

int SimOptions::replugs() const
{
    return int(std::count_if(plugEvents.begin(), plugEvents.end(), [](const PlugEvent &e) { return e.plugIn; }));
}

// The same count as ParseInto checked, so after a successful parse the list is not empty. The
// adapters' names come first, then those for replugs.
QStringList SimOptions::ttyNames() const
{
    return AdapterTtyNames(tty, int(adapters.size()) + replugs());
}

// Does not let a Refusal out: the caller tells failure by the action alone, and finds the message
// in `refusal`.
SimOptions ParseSimOptions(const QStringList &arguments)
{
    SimOptions o;
    try {
        ParseInto(arguments, o);
    } catch (const Refusal &r) {
        // Starts afresh, so that nothing from the arguments read before the refusal is left in the
        // result.
        o = SimOptions{};
        o.action = SimOptions::Action::Refuse;
        o.refusal = r.why;
    }
    return o;
}

// The preamble, then a line or more per table row. The device heading goes in once, ahead of the
// first named row without a global function, which is --only; the name test keeps the command's
// row, which has none either, from setting it off.
QByteArray SimUsage()
{
    QByteArray usage = kPreamble;
    bool device = false;
    for (const OptionRow &row : kOptionRows) {
        // The device options, --only first, come after a word on their scope.
        if (!device && !row.global && *row.name != 0) {
            device = true;
            Wrap(usage, kDeviceHeading, 0);
        }
        AddUsageLine(usage, row);
    }
    return usage;
}

// Counts on from the number at the end of `first`: "ttyACM3" with a count of 3 gives ttyACM3,
// ttyACM4 and ttyACM5. An empty list means that it cannot be done. A single name is returned as it
// is and need not end in a number.
QStringList AdapterTtyNames(const QString &first, int count)
{
    if (count <= 1)
        return {first};
    // Ends up as the index of the first trailing digit, 6 for "ttyACM3", or the full length if
    // there is none.
    qsizetype digits = first.size();
    while (digits > 0 && first[digits - 1].isDigit())
        --digits;
    bool ok = false;
    const int base = first.mid(digits).toInt(&ok);
    // The last name counts, not the first: "ttyACM254" is fine for two names but not for three,
    // which would reach 256.
    if (!ok || digits == first.size() || base + count - 1 > 255)
        return {};
    QStringList names;
    for (int k = 0; k < count; ++k)
        names << first.left(digits) + QString::number(base + k);
    return names;
}

} // namespace quillmar
