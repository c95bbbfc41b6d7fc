#include "options.h"

#include "messages.h"
#include "slotcycle.h"
#include "startaddress.h"
#include "stationprofile.h"
#include "stationsettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <limits>

namespace quillmar {

namespace {

const QString kProgram = QStringLiteral("quillmar-flash");
// A gap shorter than two polls would end a removal wait on one lost reply.
constexpr std::chrono::milliseconds kMinGap = LoopSettings::kMinGap;
constexpr std::chrono::milliseconds kMaxGap{600000};

struct Parser
{
    QCommandLineParser parser;
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this text.")};
    QCommandLineOption version{{QStringLiteral("V"), QStringLiteral("version")}, QStringLiteral("Show the version.")};
    QCommandLineOption address{QStringLiteral("address"),
                               QStringLiteral("Flash start address (default 0x800C800): decimal, or hexadecimal "
                                              "after $, x or 0x; a negative number counts back from 2^32 (-1 is "
                                              "0xFFFFFFFF). Quote a $ address ('$800C800'): unquoted, the shell "
                                              "reads $8 as a variable."),
                               QStringLiteral("TEXT")};
    QCommandLineOption port{QStringLiteral("port"),
                            QStringLiteral("Use this serial port (a device, or a /dev/serial/by-id/ or by-path/ "
                                           "link) instead of finding the adapter by its USB identifiers (0483:5740)."),
                            QStringLiteral("DEVICE")};
    QCommandLineOption serial{QStringLiteral("serial"), QStringLiteral("Use the adapter with this USB serial number."),
                              QStringLiteral("SN")};
    QCommandLineOption all{QStringLiteral("all"),
                           QStringLiteral("Update every adapter present at once; log lines start with the port.")};
    QCommandLineOption list{QStringLiteral("list"),
                            QStringLiteral("List the adapters present: device, by-id link, serial number, "
                                           "description, tab-separated; no image needed.")};
    QCommandLineOption json{QStringLiteral("json"), QStringLiteral("JSON Lines on stdout instead of the log lines.")};
    QCommandLineOption progress{QStringLiteral("progress"),
                                QStringLiteral("Progress on stderr: auto (a line redrawn on a terminal), lines (one "
                                               "line per percent, also into a pipe) or none."),
                                QStringLiteral("auto|lines|none"), QStringLiteral("auto")};
    QCommandLineOption pace{QStringLiteral("pace"),
                            QStringLiteral("fixed: every request waits its full time (default); reply: on as soon as "
                                           "the reply is in, only for devices known to answer promptly."),
                            QStringLiteral("fixed|reply"), QStringLiteral("fixed")};
    QCommandLineOption grace{QStringLiteral("grace"),
                             QStringLiteral("Extra time a reply may be late, 0 to 1000 (default 0)."),
                             QStringLiteral("MS"), QStringLiteral("0")};
    QCommandLineOption retries{QStringLiteral("retries"),
                               QStringLiteral("Start again from the beginning up to N times after an attempt that "
                                              "did not flash, once the port is open: also when the device never "
                                              "answered (boot time-out). A port that cannot be opened is not retried "
                                              "(default 0)."),
                               QStringLiteral("N"), QStringLiteral("0")};
    QCommandLineOption format{QStringLiteral("format"),
                              QStringLiteral("How IMAGE is read: bin, its bytes as they are (default); ihex or srec, "
                                             "converted from Intel HEX or S-records, at the file's own address; "
                                             "auto, converted when it parses completely as one of them."),
                              QStringLiteral("auto|bin|ihex|srec"), QStringLiteral("bin")};
    QCommandLineOption loop{QStringLiteral("loop"),
                            QStringLiteral("Automatic mode: flash every board as it arrives, on every slot (the "
                                           "adapter chosen, or every one with --all), until stopped. A first "
                                           "SIGINT/SIGTERM takes no new boards, a second calls updates off.")};
    QCommandLineOption trigger{QStringLiteral("trigger"),
                               QStringLiteral("With --loop, what starts an update: boot, a board showing up in its "
                                              "boot loader (default; never enters a board that runs its "
                                              "application); stdin, each line read (the board's id), one slot only."),
                               QStringLiteral("boot|stdin"), QStringLiteral("boot")};
    QCommandLineOption gap{QStringLiteral("gap"),
                           QStringLiteral("With --loop, a board counts as removed once it has not answered for MS "
                                          "(%1 to %2, default %3).")
                               .arg(kMinGap.count())
                               .arg(kMaxGap.count())
                               .arg(LoopSettings::kDefaultGap.count()),
                           QStringLiteral("MS"), QString::number(LoopSettings::kDefaultGap.count())};
    QCommandLineOption count{QStringLiteral("count"),
                             QStringLiteral("With --loop, end after N boards have ended, however each ended."),
                             QStringLiteral("N")};
    QCommandLineOption verbose{{QStringLiteral("v"), QStringLiteral("verbose")},
                               QStringLiteral("Dump every frame to and from the device on stderr.")};
    QCommandLineOption quiet{{QStringLiteral("q"), QStringLiteral("quiet")},
                             QStringLiteral("No log lines or progress: only errors and the exit status.")};
    QCommandLineOption records{QStringLiteral("records"),
                               QStringLiteral("Keep the record of every update in this SQLite file, or on the "
                                              "PostgreSQL server of a postgresql:// URI (password in ~/.pgpass, "
                                              "not in the URI); also read there by --history and --summary. "
                                              "Default: $QUILLMAR_RECORDS, else "
                                              "$XDG_STATE_HOME/quillmar/records.sqlite."),
                               QStringLiteral("PATH|URI")};
    QCommandLineOption noRecords{QStringLiteral("no-records"), QStringLiteral("Keep no record of the update.")};
    QCommandLineOption operatorName{QStringLiteral("operator"),
                                    QStringLiteral("Who runs the update, for the record (default: the login name)."),
                                    QStringLiteral("NAME")};
    QCommandLineOption history{QStringLiteral("history"),
                               QStringLiteral("Print the records, newest first, instead of updating (no image): "
                                              "aligned columns, JSON Lines (--json) or CSV (--csv).")};
    QCommandLineOption summary{QStringLiteral("summary"),
                               QStringLiteral("Print the count of each outcome per day (UTC) and image, with the "
                                              "pass rate, instead of updating; no image.")};
    QCommandLineOption since{QStringLiteral("since"),
                             QStringLiteral("With --history or --summary: records started from this local date "
                                            "(YYYY-MM-DD) or ISO 8601 time on."),
                             QStringLiteral("DATE")};
    QCommandLineOption board{QStringLiteral("board"),
                             QStringLiteral("With --history or --summary: the records of this board id."),
                             QStringLiteral("ID")};
    QCommandLineOption imageFilter{QStringLiteral("image"),
                                   QStringLiteral("With --history or --summary: the records of this image: a file "
                                                  "(its bytes as sent, read as --format says), else a CRC-16 in hex, "
                                                  "else the image path recorded."),
                                   QStringLiteral("FILE|CRC")};
    QCommandLineOption profile{QStringLiteral("profile"),
                               QStringLiteral("With --loop, take the image and settings from this station profile "
                                              "(JSON, as quillmar-station saves it); options given override it."),
                               QStringLiteral("PROFILE")};
    QCommandLineOption csv{QStringLiteral("csv"),
                           QStringLiteral("With --history or --summary: CSV with a header, for a spreadsheet.")};

    Parser()
    {
        parser.setApplicationDescription(
            QStringLiteral("Writes IMAGE into the device's flash through the Zerlo adapter."));
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
        parser.addOptions({help,     version, address,     port,    serial,    all,          list,    json,
                           progress, pace,    grace,       retries, format,    loop,         trigger, gap,
                           count,    verbose, quiet,       records, noRecords, operatorName, history, summary,
                           since,    board,   imageFilter, csv,     profile});
        parser.addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The firmware image file."));
    }

    QList<const QCommandLineOption *> options() const
    {
        return {&help,     &version, &address,     &port,    &serial,    &all,          &list,    &json,
                &progress, &pace,    &grace,       &retries, &format,    &loop,         &trigger, &gap,
                &count,    &verbose, &quiet,       &records, &noRecords, &operatorName, &history, &summary,
                &since,    &board,   &imageFilter, &csv,     &profile};
    }

    QList<const QCommandLineOption *> withValue() const
    {
        return {&address, &port,  &serial,  &progress,     &pace,  &grace, &retries,     &format, &trigger,
                &gap,     &count, &records, &operatorName, &since, &board, &imageFilter, &profile};
    }

    const QCommandLineOption *named(const QString &name) const
    {
        for (const QCommandLineOption *o : options()) {
            if (o->names().contains(name))
                return o;
        }
        return nullptr;
    }

    // The option whose value is missing: QCommandLineParser only says so in
    // its own words, so look at what was typed.
    QString missingValueOption(const QStringList &arguments) const
    {
        if (arguments.isEmpty())
            return {};
        const QString &last = arguments.last();
        for (const QCommandLineOption *o : withValue()) {
            for (const QString &name : o->names()) {
                if (last == QStringLiteral("--") + name)
                    return name;
            }
        }
        return {};
    }

    // Whether a word is one of the options: --json, --port=x, -vq.
    bool isOptionWord(const QString &word) const
    {
        if (word == u"--")
            return true;
        if (word.startsWith(u"--"))
            return named(word.mid(2).section(u'=', 0, 0)) != nullptr;
        if (word.size() < 2 || !word.startsWith(u'-'))
            return false;
        const QString letters = word.mid(1);
        return std::all_of(letters.begin(), letters.end(), [this](QChar c) { return named(QString(c)) != nullptr; });
    }

    // An option word taken as the value of the option before it, as the
    // parser would (`--serial --json img`): most likely a value left out.
    // Written --serial=--json, it is meant.
    QString optionAsValue(const QStringList &arguments) const
    {
        for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
            const QString &word = arguments[i];
            if (word == u"--")
                return {};
            if (!word.startsWith(u"--") || word.contains(u'='))
                continue;
            const QCommandLineOption *o = named(word.mid(2));
            if (!o || !withValue().contains(o))
                continue;
            const QString &value = arguments[i + 1];
            if (isOptionWord(value))
                return QStringLiteral("%1 needs a value, and %2 is an option; write %1=%2 if it is the value")
                    .arg(word, value);
            ++i;
        }
        return {};
    }

    // An option given more than once: which one counts is a guess, so none does.
    QString repeatedOption() const
    {
        QList<const QCommandLineOption *> seen;
        for (const QString &name : parser.optionNames()) {
            const QCommandLineOption *o = named(name);
            if (!o)
                continue;
            if (seen.contains(o))
                return QStringLiteral("--%1 is given more than once").arg(o->names().constLast());
            seen << o;
        }
        return {};
    }
};

QString RefusalFor(const QString &option)
{
    if (option == u"port")
        return QStringLiteral("--port needs a device");
    return QStringLiteral("--%1 needs a value").arg(option);
}

std::optional<int> BoundedNumber(const QString &text, int low, int high)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < low || n > high)
        return std::nullopt;
    return n;
}

// A local time that reads well but does not exist: the clocks jump over it
// (into daylight saving time), so QDateTime makes nothing of it.
bool SkippedLocalTime(const QString &text)
{
    const QDateTime local = QDateTime::fromString(text, Qt::ISODateWithMs);
    return !local.isValid() && local.timeSpec() == Qt::LocalTime && local.date().isValid() && local.time().isValid();
}

ArgumentsRefusal Refuse(const QString &why)
{
    return {why, true};
}

// The profile's settings as the options they stand for, for those the
// command line does not give itself; or why the profile is refused.
std::variant<QStringList, ArgumentsRefusal> ProfileArguments(const Parser &p, const QString &path)
{
    const auto loaded = LoadStationProfile(path);
    if (const auto *why = std::get_if<QString>(&loaded))
        return ArgumentsRefusal{*why, false};
    const StationProfile &profile = std::get<StationProfile>(loaded);
    const auto given = [&p](const QCommandLineOption &o) { return p.parser.isSet(o); };
    QStringList extra;
    const auto add = [&extra](const QCommandLineOption &o, const QString &value) {
        extra << QStringLiteral("--%1=%2").arg(o.names().constLast(), value);
    };
    if (profile.format && !given(p.format))
        add(p.format, ImageFormatWord(*profile.format));
    if (profile.address && !given(p.address))
        add(p.address, QStringLiteral("0x%1").arg(*profile.address, 0, 16));
    if (profile.pace && !given(p.pace))
        add(p.pace, PaceWord(*profile.pace));
    if (profile.grace && !given(p.grace))
        add(p.grace, QString::number(*profile.grace));
    if (profile.retries && !given(p.retries))
        add(p.retries, QString::number(*profile.retries));
    if (profile.trigger && !given(p.trigger))
        add(p.trigger, ProfileTriggerWord(*profile.trigger));
    if (profile.records && !given(p.records) && !given(p.noRecords)) {
        if (profile.records->isEmpty())
            extra << QStringLiteral("--no-records");
        else
            add(p.records, profile.records->contains(u"://") ? *profile.records : ProfilePath(path, *profile.records));
    }
    if (!given(p.port) && !given(p.serial) && !given(p.all)) {
        if (profile.stationSlots.size() > 1)
            return ArgumentsRefusal{QStringLiteral("%1: quillmar-flash --loop takes one slot or every adapter, and "
                                                   "the profile names %2 slots (leave \"slots\" out for every "
                                                   "adapter, or choose one with --port or --serial)")
                                        .arg(path)
                                        .arg(profile.stationSlots.size()),
                                    false};
        const bool triggered =
            given(p.trigger) ? p.parser.value(p.trigger) == u"stdin" : profile.trigger == ProfileTrigger::Stdin;
        if (profile.stationSlots.isEmpty() && triggered)
            return ArgumentsRefusal{QStringLiteral("--trigger stdin updates one slot, and the profile %1 names none "
                                                   "(every adapter): name one in its \"slots\", or choose it with "
                                                   "--port or --serial")
                                        .arg(path),
                                    false};
        if (profile.stationSlots.isEmpty())
            extra << QStringLiteral("--all");
        else if (!profile.stationSlots.first().port.isEmpty())
            add(p.port, profile.stationSlots.first().port);
        else
            add(p.serial, profile.stationSlots.first().serial);
    }
    if (p.parser.positionalArguments().isEmpty())
        extra << ProfilePath(path, profile.image);
    return extra;
}

ParsedArguments Parse(const QStringList &arguments, bool profileTaken);

} // namespace

ParsedArguments ParseFlashArguments(const QStringList &arguments)
{
    return Parse(arguments, false);
}

namespace {

ParsedArguments Parse(const QStringList &arguments, bool profileTaken)
{
    Parser p;
    if (!p.parser.parse(QStringList{kProgram} + arguments)) {
        const QStringList unknown = p.parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            const QString &name = unknown.first();
            return Refuse(QStringLiteral("unknown option %1%2")
                              .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name));
        }
        const QString missing = p.missingValueOption(arguments);
        return Refuse(missing.isEmpty() ? p.parser.errorText() : RefusalFor(missing));
    }
    if (const QString why = p.optionAsValue(arguments); !why.isEmpty())
        return Refuse(why);
    if (const QString why = p.repeatedOption(); !why.isEmpty())
        return Refuse(why);
    if (p.parser.isSet(p.help))
        return ArgumentsEnd::Help;
    if (p.parser.isSet(p.version))
        return ArgumentsEnd::Version;
    if (p.parser.isSet(p.profile) && !profileTaken) {
        if (!p.parser.isSet(p.loop))
            return Refuse(QStringLiteral("--profile goes with --loop"));
        const QString path = p.parser.value(p.profile);
        if (path.isEmpty())
            return Refuse(RefusalFor(QStringLiteral("profile")));
        const auto extra = ProfileArguments(p, path);
        if (const auto *refusal = std::get_if<ArgumentsRefusal>(&extra))
            return *refusal;
        // The profile's options ahead of the command line's: a "--" there
        // keeps its meaning.
        return Parse(std::get<QStringList>(extra) + arguments, true);
    }

    FlashOptions o;
    o.port = p.parser.value(p.port);
    if (p.parser.isSet(p.port) && o.port.isEmpty())
        return Refuse(RefusalFor(QStringLiteral("port")));
    o.serial = p.parser.value(p.serial);
    if (p.parser.isSet(p.serial) && o.serial.isEmpty())
        return Refuse(RefusalFor(QStringLiteral("serial")));
    o.all = p.parser.isSet(p.all);
    if (int(!o.port.isEmpty()) + int(!o.serial.isEmpty()) + int(o.all) > 1)
        return Refuse(QStringLiteral("--port, --serial and --all each choose the adapters: give one of them"));
    o.list = p.parser.isSet(p.list);
    o.json = p.parser.isSet(p.json);
    o.verbose = p.parser.isSet(p.verbose);
    o.quiet = p.parser.isSet(p.quiet);

    const QString progress = p.parser.value(p.progress);
    if (progress == u"auto")
        o.progress = ProgressMode::Auto;
    else if (progress == u"lines")
        o.progress = ProgressMode::Lines;
    else if (progress == u"none")
        o.progress = ProgressMode::None;
    else
        return Refuse(QStringLiteral("--progress takes auto, lines or none, not '%1'").arg(progress));

    const QString pace = p.parser.value(p.pace);
    if (pace == u"fixed")
        o.timing.pace = Pace::Fixed;
    else if (pace == u"reply")
        o.timing.pace = Pace::Reply;
    else
        return Refuse(QStringLiteral("--pace takes fixed or reply, not '%1'").arg(pace));

    const QString grace = p.parser.value(p.grace);
    const auto graceMs = BoundedNumber(grace, 0, int(BootSession::kMaxGrace.count()));
    if (!graceMs)
        return Refuse(QStringLiteral("--grace takes milliseconds from 0 to %1, not '%2'")
                          .arg(BootSession::kMaxGrace.count())
                          .arg(grace));
    o.timing.grace = std::chrono::milliseconds(*graceMs);

    const QString retries = p.parser.value(p.retries);
    const auto retryCount = BoundedNumber(retries, 0, kMaxRetries);
    if (!retryCount)
        return Refuse(QStringLiteral("--retries takes a count from 0 to %1, not '%2'").arg(kMaxRetries).arg(retries));
    o.retries = *retryCount;

    const QString format = p.parser.value(p.format);
    const auto imageFormat = ParseImageFormat(format);
    if (!imageFormat)
        return Refuse(QStringLiteral("--format takes auto, bin, ihex or srec, not '%1'").arg(format));
    o.format = *imageFormat;

    o.loop = p.parser.isSet(p.loop);
    for (const QCommandLineOption *loopOnly : {&p.trigger, &p.gap, &p.count}) {
        if (p.parser.isSet(*loopOnly) && !o.loop)
            return Refuse(QStringLiteral("--%1 goes with --loop").arg(loopOnly->names().constFirst()));
    }
    const QString trigger = p.parser.value(p.trigger);
    if (trigger == u"boot")
        o.trigger = LoopTrigger::Boot;
    else if (trigger == u"stdin")
        o.trigger = LoopTrigger::Stdin;
    else
        return Refuse(QStringLiteral("--trigger takes boot or stdin, not '%1'").arg(trigger));
    if (o.trigger == LoopTrigger::Stdin && o.all)
        return Refuse(QStringLiteral("--trigger stdin updates one slot: choose it with --port or --serial, not --all"));
    const QString gapText = p.parser.value(p.gap);
    const auto gapMs = BoundedNumber(gapText, int(kMinGap.count()), int(kMaxGap.count()));
    if (!gapMs)
        return Refuse(QStringLiteral("--gap takes milliseconds from %1 to %2, not '%3'")
                          .arg(kMinGap.count())
                          .arg(kMaxGap.count())
                          .arg(gapText));
    o.gap = std::chrono::milliseconds(*gapMs);
    if (p.parser.isSet(p.count)) {
        const QString countText = p.parser.value(p.count);
        o.count = BoundedNumber(countText, 1, std::numeric_limits<int>::max());
        if (!o.count)
            return Refuse(QStringLiteral("--count takes a number of boards from 1 up, not '%1'").arg(countText));
    }
    if (o.loop && o.list)
        return Refuse(QStringLiteral("--list and --loop do not go together"));
    if (p.parser.isSet(p.records)) {
        o.records = p.parser.value(p.records);
        if (o.records->isEmpty())
            return Refuse(QStringLiteral("--records needs a file or a postgresql:// URI"));
    }
    o.noRecords = p.parser.isSet(p.noRecords);
    if (o.records && o.noRecords)
        return Refuse(QStringLiteral("--records and --no-records say opposite things: give one of them"));
    o.operatorName = p.parser.value(p.operatorName);
    if (p.parser.isSet(p.operatorName) && o.operatorName.trimmed().isEmpty())
        return Refuse(QStringLiteral("--operator needs a name"));

    const bool history = p.parser.isSet(p.history);
    const bool summary = p.parser.isSet(p.summary);
    if (history && summary)
        return Refuse(QStringLiteral("--history and --summary are two reports: give one of them"));
    o.query = history ? RecordsQuery::History : summary ? RecordsQuery::Summary : RecordsQuery::None;
    o.csv = p.parser.isSet(p.csv);
    o.board = p.parser.value(p.board);
    o.imageFilter = p.parser.value(p.imageFilter);
    if (o.query == RecordsQuery::None) {
        for (const QCommandLineOption *only : {&p.since, &p.board, &p.imageFilter, &p.csv}) {
            if (p.parser.isSet(*only))
                return Refuse(QStringLiteral("--%1 goes with --history or --summary").arg(only->names().constFirst()));
        }
    } else {
        if (o.list)
            return Refuse(QStringLiteral("--list and --%1 are two reports: give one of them")
                              .arg(history ? QStringLiteral("history") : QStringLiteral("summary")));
        if (o.loop)
            return Refuse(QStringLiteral("--loop and --%1 do not go together: one flashes, the other reads")
                              .arg(history ? QStringLiteral("history") : QStringLiteral("summary")));
        if (o.noRecords)
            return Refuse(QStringLiteral("--no-records leaves nothing to read"));
        if (o.csv && o.json)
            return Refuse(QStringLiteral("--json and --csv are two forms: give one of them"));
        if (p.parser.isSet(p.since)) {
            const QString since = p.parser.value(p.since);
            o.since = ParseSince(since);
            if (!o.since.isValid() && SkippedLocalTime(since))
                return Refuse(QStringLiteral("--since '%1' is no time here: the clocks skip it (daylight saving, or "
                                             "a change of time zone); give a time outside the gap, or with its UTC "
                                             "offset (+HH:MM) or Z")
                                  .arg(since));
            if (!o.since.isValid())
                return Refuse(
                    QStringLiteral("--since takes a date (YYYY-MM-DD) or an ISO 8601 time, not '%1'").arg(since));
        }
        if (p.parser.isSet(p.board) && o.board.isEmpty())
            return Refuse(RefusalFor(QStringLiteral("board")));
        if (p.parser.isSet(p.imageFilter) && o.imageFilter.isEmpty())
            return Refuse(RefusalFor(QStringLiteral("image")));
        if (!p.parser.positionalArguments().isEmpty())
            return Refuse(QStringLiteral("--%1 reads the records: no image")
                              .arg(history ? QStringLiteral("history") : QStringLiteral("summary")));
        return o;
    }

    if (o.list)
        return o; // lists the adapters: no image to check

    const QStringList positional = p.parser.positionalArguments();
    if (positional.size() != 1)
        return Refuse(positional.isEmpty() ? QStringLiteral("no image given") : QStringLiteral("one image at a time"));
    o.image = positional.first();

    if (p.parser.isSet(p.address)) {
        const QString text = p.parser.value(p.address);
        o.address = ParseStartAddress(text);
        if (!o.address)
            return ArgumentsRefusal{WithFullStop(StartAddressRefusal(text)), false};
    }
    return o;
}

} // namespace

QDateTime ParseSince(const QString &text)
{
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (day.isValid() && text.size() == 10)
        return day.startOfDay();
    if (!text.contains(u'T') && !text.contains(u' '))
        return {};
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

QString UsageText()
{
    Parser p;
    // The parser names the program as it was started (a path, often); the
    // usage names it as it is installed.
    QString text = p.parser.helpText();
    text.replace(0, text.indexOf(u'\n'),
                 QStringLiteral("Usage: %1 [options] IMAGE\n       %1 --history|--summary [options]").arg(kProgram));
    return text
         + QStringLiteral(
               "\nExit status: 0 when the device confirmed the flash (with --all: every device;\n"
               "with --loop: no board failed),\n"
               "1 when it did not (or the image could not be loaded, or no adapter was found),\n"
               "2 when nothing was touched: bad arguments, an image that would run past the end\n"
               "of the address space, an --address that disagrees with the file's own, several\n"
               "adapters present and none chosen, a records store asked for that cannot be\n"
               "opened,\n"
               "3 when the device confirmed the flash but a record could not be kept (flashed,\n"
               "but not on the record; a failure stays 1).\n"
               "With --history and --summary: 0 when read, 1 when the records cannot be.\n");
}

QString VersionText()
{
    return QStringLiteral("%1 %2\n").arg(kProgram, QCoreApplication::applicationVersion());
}

} // namespace quillmar
