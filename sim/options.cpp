#include "options.h"

#include <QCommandLineParser>

#include <cmath>
#include <memory>
#include <optional>

namespace quillmar {

namespace {

const char kUsage[] =
    "Usage: quillmar-sim [OPTIONS] --pty\n"
    "       quillmar-sim [OPTIONS] -- COMMAND [ARGS...]\n"
    "Serves a simulated Zerlo adapter with a device's boot loader behind it.\n"
    "\n"
    "  --pty                 open a pseudo-terminal, print its path, serve until\n"
    "                        killed\n"
    "  -- COMMAND            run COMMAND with USB adapters 0483:5740 present as\n"
    "                        /dev/TTY (umockdev); exit with its status\n"
    "  --adapters N          N adapters (1-8), each with its own device: ttyACM<b>\n"
    "                        to ttyACM<b+N-1> (b from --tty), serial numbers\n"
    "                        QUILLMAR-SIM-1 to QUILLMAR-SIM-N, links in\n"
    "                        /dev/serial/by-id\n"
    "  --tty NAME            the (first) adapter's tty name (default ttyACM0)\n"
    "  --flash-out FILE      on exit, write the flash range the tool announced;\n"
    "                        with several adapters one file each, FILE.<tty>\n"
    "                        (e.g. FILE.ttyACM1)\n"
    "  --unplug-after MS     pull the adapters out MS milliseconds after start\n"
    "  --modem-lines         emulate the tty's modem lines (DTR, RTS); slower I/O\n"
    "  -v, --verbose         log every request and reply to stderr\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n"
    "Faults and timing apply to every adapter; after --only K, to adapter K alone\n"
    "(until the next --only):\n"
    "  --only K              scope the options that follow to adapter K (1-based)\n"
    "  --never-boot          the boot loader never starts\n"
    "  --never-erase         the flash is never erased\n"
    "  --busy-slot N         bank slot N (0 or 1) is busy from the start, for good\n"
    "  --stuck-slot N        bank slot N stays busy once a bank is committed to it\n"
    "  --check-never-ends    the CRC check never finishes\n"
    "  --wrong-crc           the CRC check always fails\n"
    "  --silent CODE[:K]     requests with CODE (1-8), or only the K-th, are lost\n"
    "  --late CODE[:K]       ... are answered after the tool stopped waiting\n"
    "  --stray-byte CODE[:K] ... have a stray byte arrive just ahead of the answer\n"
    "  --short-status        status replies carry one byte\n"
    "  --extra-bytes N       N garbage bytes after every reply\n"
    "  --silent-after K      the device goes dead after K requests\n"
    "  --answer-ms MS        the device answers a request after MS ms (default 1;\n"
    "                        fractions allowed, e.g. 0.5)\n"
    "  --erase-ms MS         erasing the flash takes MS ms (default 400)\n"
    "  --commit-ms MS        programming a bank keeps its slot busy MS ms\n"
    "                        (default 800)\n"
    "  --check-ms MS         the CRC check takes MS ms (default 50)\n"
    "  --stall P:MS          a random share P of the replies (0.00005 or 1/20000)\n"
    "                        comes MS ms later; later replies wait behind it\n"
    "  --seed N              seed for the choice of stalled replies (default fixed,\n"
    "                        so that runs repeat); adapter k uses N+k-1\n"
    "  --hold CODE:K:MS      the reply to the K-th request with CODE comes MS ms\n"
    "                        later\n";

constexpr double kMaxMs = 600000.0; // ten minutes: longer than any wait of the tool

// The options that describe one device; all others are global.
enum class Scoped { Yes, No };

struct OptionRow
{
    const char *name;
    bool takesValue;
    Scoped scoped;
};

const OptionRow kOptionRows[] = {
    {"pty", false, Scoped::No},
    {"adapters", true, Scoped::No},
    {"tty", true, Scoped::No},
    {"flash-out", true, Scoped::No},
    {"unplug-after", true, Scoped::No},
    {"modem-lines", false, Scoped::No},
    {"never-boot", false, Scoped::Yes},
    {"never-erase", false, Scoped::Yes},
    {"busy-slot", true, Scoped::Yes},
    {"stuck-slot", true, Scoped::Yes},
    {"check-never-ends", false, Scoped::Yes},
    {"wrong-crc", false, Scoped::Yes},
    {"silent", true, Scoped::Yes},
    {"late", true, Scoped::Yes},
    {"stray-byte", true, Scoped::Yes},
    {"short-status", false, Scoped::Yes},
    {"extra-bytes", true, Scoped::Yes},
    {"silent-after", true, Scoped::Yes},
    {"answer-ms", true, Scoped::Yes},
    {"erase-ms", true, Scoped::Yes},
    {"commit-ms", true, Scoped::Yes},
    {"check-ms", true, Scoped::Yes},
    {"stall", true, Scoped::Yes},
    {"seed", true, Scoped::Yes},
    {"hold", true, Scoped::Yes},
};

// Thrown inside the parser with the reason; caught at its entry.
struct Refusal
{
    QString why;
};

[[noreturn]] void refuse(const QString &why)
{
    throw Refusal{why};
}

qint64 integer(const QString &option, const QString &text, qint64 low, qint64 high)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < low || v > high)
        refuse(QStringLiteral("--%1: '%2' is not a number from %3 to %4").arg(option, text).arg(low).arg(high));
    return v;
}

// Milliseconds, fractions allowed, kept to the microsecond.
DeviceTime milliseconds(const QString &option, const QString &text)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < 0.0 || v > kMaxMs)
        refuse(QStringLiteral("--%1: '%2' is not a time from 0 to %3 ms").arg(option, text).arg(kMaxMs));
    return DeviceTime(std::llround(v * 1000.0));
}

RequestSelector selector(const QString &option, const QString &text, bool occurrenceRequired = false)
{
    const QStringList parts = text.split(u':');
    bool okCode = false, okNth = true;
    const uint code = parts[0].toUInt(&okCode);
    RequestSelector s;
    // The code is checked as read, before it becomes a byte: 263 is no 7.
    if (!okCode || code > 0xFF || !IsRequestCode(quint8(code)) || parts.size() > 2
        || (occurrenceRequired && parts.size() < 2))
        refuse(QStringLiteral("--%1: bad request selector '%2'").arg(option, text));
    s.code = RequestCode(quint8(code));
    if (parts.size() > 1) {
        const qint64 k = parts[1].toLongLong(&okNth);
        if (!okNth || k < (occurrenceRequired ? 1 : 0) || k > (1 << 30))
            refuse(QStringLiteral("--%1: bad request selector '%2'").arg(option, text));
        s.occurrence = int(k);
    }
    return s;
}

// A share as a decimal (0.00005) or a fraction (1/20000), from 0 to 1.
double share(const QString &option, const QString &text)
{
    bool ok = false;
    double v = 0.0;
    if (const qsizetype slash = text.indexOf(u'/'); slash >= 0) {
        bool okDen = false;
        const double num = text.left(slash).toDouble(&ok);
        const double den = text.mid(slash + 1).toDouble(&okDen);
        ok = ok && okDen && den > 0.0;
        v = ok ? num / den : 0.0;
    } else {
        v = text.toDouble(&ok);
    }
    if (!ok || !std::isfinite(v) || v < 0.0 || v > 1.0)
        refuse(QStringLiteral("--%1: '%2' is not a share from 0 to 1").arg(option, text));
    return v;
}

// Applies the device options one parsed segment holds to one adapter's setup.
void applyScoped(const QCommandLineParser &p, AdapterSetup &setup)
{
    DeviceFaults &f = setup.faults;
    DeviceTiming &t = setup.timing;
    const auto last = [&](const char *name) { return p.values(QString::fromLatin1(name)).constLast(); };
    const auto has = [&](const char *name) { return p.isSet(QString::fromLatin1(name)); };

    if (has("never-boot"))
        f.neverEnterBoot = true;
    if (has("never-erase"))
        f.neverErase = true;
    for (const QString &v : p.values(QStringLiteral("busy-slot")))
        f.busyAlways |= BankBusy[integer(QStringLiteral("busy-slot"), v, 0, 1)];
    for (const QString &v : p.values(QStringLiteral("stuck-slot")))
        f.busyAfterCommit |= BankBusy[integer(QStringLiteral("stuck-slot"), v, 0, 1)];
    if (has("check-never-ends"))
        f.checkNeverEnds = true;
    if (has("wrong-crc"))
        f.wrongCrc = true;
    if (has("short-status"))
        f.shortStatus = true;
    if (has("silent"))
        f.silent = selector(QStringLiteral("silent"), last("silent"));
    if (has("late"))
        f.late = selector(QStringLiteral("late"), last("late"));
    if (has("stray-byte"))
        f.strayBefore = selector(QStringLiteral("stray-byte"), last("stray-byte"));
    if (has("extra-bytes"))
        f.extraBytes = int(integer(QStringLiteral("extra-bytes"), last("extra-bytes"), 0, 4096));
    if (has("silent-after"))
        f.silentAfter = int(integer(QStringLiteral("silent-after"), last("silent-after"), 0, 1 << 30));
    if (has("answer-ms"))
        t.replyDelay = milliseconds(QStringLiteral("answer-ms"), last("answer-ms"));
    if (has("erase-ms"))
        t.eraseTime = milliseconds(QStringLiteral("erase-ms"), last("erase-ms"));
    if (has("commit-ms"))
        t.commitTime = milliseconds(QStringLiteral("commit-ms"), last("commit-ms"));
    if (has("check-ms"))
        t.checkTime = milliseconds(QStringLiteral("check-ms"), last("check-ms"));
    if (has("stall")) {
        const QString v = last("stall");
        const qsizetype colon = v.lastIndexOf(u':');
        if (colon < 0)
            refuse(QStringLiteral("--stall: '%1' is not P:MS").arg(v));
        t.stallShare = share(QStringLiteral("stall"), v.left(colon));
        t.stallBy = milliseconds(QStringLiteral("stall"), v.mid(colon + 1));
    }
    if (has("seed")) {
        bool ok = false;
        const QString v = last("seed");
        t.seed = v.toULongLong(&ok);
        if (!ok)
            refuse(QStringLiteral("--seed: '%1' is not a number from 0 to %2").arg(v).arg(quint64(-1)));
    }
    if (has("hold")) {
        const QString v = last("hold");
        const qsizetype colon = v.lastIndexOf(u':');
        if (colon < 0)
            refuse(QStringLiteral("--hold: '%1' is not CODE:K:MS").arg(v));
        t.held = selector(QStringLiteral("hold"), v.left(colon), true);
        t.heldBy = milliseconds(QStringLiteral("hold"), v.mid(colon + 1));
    }
}

void addOptions(QCommandLineParser &p)
{
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    p.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
    p.addOption(QCommandLineOption(QStringList{QStringLiteral("V"), QStringLiteral("version")}));
    p.addOption(QCommandLineOption(QStringList{QStringLiteral("v"), QStringLiteral("verbose")}));
    for (const OptionRow &s : kOptionRows) {
        QCommandLineOption o(QString::fromLatin1(s.name));
        if (s.takesValue)
            o.setValueName(QStringLiteral("value"));
        p.addOption(o);
    }
}

struct Segment
{
    int only = 0; // 0: every adapter
    QStringList args;
    std::unique_ptr<QCommandLineParser> parser;
};

void parseInto(const QStringList &arguments, SimOptions &o)
{
    // Everything after the first "--" is the command, whatever it looks like.
    QStringList own = arguments.mid(1);
    if (const qsizetype dashes = own.indexOf(QStringLiteral("--")); dashes >= 0) {
        o.command = own.mid(dashes + 1);
        own = own.mid(0, dashes);
        if (o.command.isEmpty())
            refuse(QStringLiteral("-- needs a command"));
    }

    // "--only K" splits the rest into scopes; QCommandLineParser keeps no
    // order between different options, so each scope is parsed on its own.
    std::vector<Segment> segments(1);
    for (qsizetype i = 0; i < own.size(); ++i) {
        const QString &a = own[i];
        QString k;
        if (a == u"--only") {
            if (i + 1 >= own.size())
                refuse(QStringLiteral("--only needs a value"));
            k = own[++i];
        } else if (a.startsWith(u"--only=")) {
            k = a.mid(7);
        } else {
            segments.back().args << a;
            continue;
        }
        segments.push_back({});
        segments.back().only = int(integer(QStringLiteral("only"), k, 1, SimOptions::kMaxAdapters));
    }

    for (Segment &s : segments) {
        s.parser = std::make_unique<QCommandLineParser>();
        addOptions(*s.parser);
        if (!s.parser->parse(QStringList{arguments.value(0)} + s.args))
            refuse(s.parser->errorText());
        if (!s.parser->positionalArguments().isEmpty())
            refuse(QStringLiteral("unexpected argument '%1'").arg(s.parser->positionalArguments().constFirst()));
        const QCommandLineParser &p = *s.parser;
        if (p.isSet(QStringLiteral("help"))) {
            o.action = SimOptions::Action::Help;
            return;
        }
        if (p.isSet(QStringLiteral("version"))) {
            o.action = SimOptions::Action::Version;
            return;
        }
        const auto last = [&](const QString &name) { return p.values(name).constLast(); };
        if (p.isSet(QStringLiteral("verbose")))
            o.verbose = true;
        if (p.isSet(QStringLiteral("pty")))
            o.pty = true;
        if (p.isSet(QStringLiteral("modem-lines")))
            o.modemLines = true;
        if (p.isSet(QStringLiteral("tty"))) {
            o.tty = last(QStringLiteral("tty"));
            if (o.tty.isEmpty() || o.tty.contains(u'/'))
                refuse(QStringLiteral("--tty: '%1' is not a device name").arg(o.tty));
        }
        if (p.isSet(QStringLiteral("flash-out")))
            o.flashOut = last(QStringLiteral("flash-out"));
        if (p.isSet(QStringLiteral("unplug-after")))
            o.unplugAfterMs =
                int(integer(QStringLiteral("unplug-after"), last(QStringLiteral("unplug-after")), 0, 86400000));
        if (p.isSet(QStringLiteral("adapters")))
            o.adapters.resize(std::size_t(
                integer(QStringLiteral("adapters"), last(QStringLiteral("adapters")), 1, SimOptions::kMaxAdapters)));
    }

    if (o.pty == !o.command.isEmpty())
        refuse(QStringLiteral("give either --pty or -- COMMAND"));
    if (o.pty && o.adapters.size() > 1)
        refuse(QStringLiteral("--adapters needs -- COMMAND: --pty serves one device"));

    AdapterSetup common;
    applyScoped(*segments.front().parser, common);
    // Each adapter draws its stalls from a seed of its own (N, N+1, ...), so
    // that they do not all stall at the same request.
    for (std::size_t i = 0; i < o.adapters.size(); ++i) {
        o.adapters[i] = common;
        o.adapters[i].timing.seed = common.timing.seed + i;
    }
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const Segment &s = segments[i];
        if (std::size_t(s.only) > o.adapters.size())
            refuse(QStringLiteral("--only %1: there are %2 adapters").arg(s.only).arg(o.adapters.size()));
        applyScoped(*s.parser, o.adapters[std::size_t(s.only - 1)]);
    }
    // The last adapter's tty number must still be a number a tty can have.
    if (o.adapters.size() > 1) {
        qsizetype digits = o.tty.size();
        while (digits > 0 && o.tty[digits - 1].isDigit())
            --digits;
        if (digits == o.tty.size())
            refuse(QStringLiteral("--tty: '%1' ends in no number to count adapters from").arg(o.tty));
        integer(QStringLiteral("tty"), o.tty.mid(digits), 0, 255 - qint64(o.adapters.size()) + 1);
    }
}

} // namespace

SimOptions ParseSimOptions(const QStringList &arguments)
{
    SimOptions o;
    try {
        parseInto(arguments, o);
    } catch (const Refusal &r) {
        o = SimOptions{};
        o.action = SimOptions::Action::Refuse;
        o.refusal = r.why;
    }
    return o;
}

const char *SimUsage()
{
    return kUsage;
}

} // namespace quillmar
