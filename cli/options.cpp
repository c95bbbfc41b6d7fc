/*
 * Turns the words of a command line into filled-in FlashOptions, a request for help or the
 * version, or a refusal in words for the user. The option table feeds the Qt parser, the help
 * text, the spelling hints and the checks, and most of its rows carry the function that stores
 * their value. Parse sets the order: read the words, choose one mode, refuse options foreign to
 * it, apply the rows, merge a station profile, then check the settings that depend on each other.
 * That last group has to follow the merge, since a profile may supply either half of a pair.
 * Refusals are thrown from wherever they arise and caught once, in ParseFlashArguments, which
 * makes them printable.
 */
#include "options.h"

#include "flashrecord.h"
#include "messages.h"
#include "numberformat.h"
#include "printable.h"
#include "slotcycle.h"
#include "startaddress.h"
#include "stationprofile.h"
#include "stationsettings.h"
#include "summarykeys.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace quillmar {

namespace {

// Stands in for the program's own path both as the first word the parser expects and in the usage
// text, so messages read the same however the program was started.
const QString kProgram = QStringLiteral("quillmar-flash");
// A gap shorter than two polls would end a removal wait on one lost reply.
constexpr std::chrono::milliseconds kMinGap = LoopSettings::kMinGap;
// Ten minutes. The --gap row uses this bound for its help text as well as its range check, so the
// two move together.
constexpr std::chrono::milliseconds kMaxGap{600000};

// What a run does, as the switch that chooses it says (an update when none
// does). An option that means nothing in a mode is refused there rather
// than left unread.
constexpr unsigned kUpdate = 1U << 0;
// Each mode has its own bit, so a row can name several modes at once and one AND tells whether it
// belongs to the chosen one.
constexpr unsigned kList = 1U << 1;
constexpr unsigned kLoop = 1U << 2;
constexpr unsigned kHistory = 1U << 3;
constexpr unsigned kSummary = 1U << 4;
constexpr unsigned kReport = 1U << 5;
// The list mode is in neither this group nor kReadsRecords: it writes no flash and reads no
// records, so tests for either group pass it by.
constexpr unsigned kFlashes = kUpdate | kLoop;
constexpr unsigned kReadsRecords = kHistory | kSummary | kReport;
constexpr unsigned kEveryMode = kFlashes | kList | kReadsRecords;

// Thrown inside the parser; ParseFlashArguments hands it back.
[[noreturn]] void Refuse(const QString &why, const QString &hint = {})
{
    // Unwinds out of a row's function, a profile merge or a check alike, so none of them needs a
    // way to hand an error back.
    throw ArgumentsRefusal{why, hint};
}

// Declared ahead because OptionValue and OptionRow refer to each other; the members of OptionValue
// that look inside a row are therefore defined after the table.
struct OptionRow;

// An option's value as given, with its row for the refusal's words.
struct OptionValue
{
    // A reference, not a copy: the value is built for one call of a row's function and must not
    // outlive the row it points to.
    const OptionRow &row;
    // Empty for a switch, and also for an option written with nothing after its equals sign, which
    // nonEmpty() catches.
    QString text;

    QString name() const;
    // "--grace takes milliseconds from 0 to 1000, not '1001'"
    [[noreturn]] void refuse(const QString &takes) const
    {
        Refuse(QStringLiteral("--%1 takes %2, not '%3'").arg(name(), takes, text));
    }
    // The value, refused when it is empty as when it is missing.
    QString nonEmpty() const;
    // Both bounds are included. Text that is no number and a number too large for an int both
    // leave `ok` false, so they end in the same refusal as one out of range: with 0 to 1000, "abc"
    // and "1001" are refused and "1000" passes.
    int number(int low, int high, const QString &takes) const
    {
        bool ok = false;
        const int n = text.toInt(&ok);
        if (!ok || n < low || n > high)
            refuse(takes);
        return n;
    }
    // A serial number: decimal, from 0 to the largest the records keep.
    quint64 serialNumber() const
    {
        // Read as a signed number although the result is unsigned, which caps it at the largest
        // qint64; anything above fails the conversion and is refused.
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        // Qt's conversion accepts a leading plus and surrounding spaces, so "+7" and " 7" would
        // both read as 7. The last two tests hold the option to plain digits.
        if (!ok || n < 0 || text.startsWith(u'+') || text.trimmed() != text)
            refuse(QStringLiteral("a number from 0 to %1").arg(std::numeric_limits<qint64>::max()));
        return quint64(n);
    }
    // The value as one of the words its value name offers ("auto|lines|none"),
    // read by `parse`.
    template <typename Parse>
    auto word(Parse parse) const
    {
        // `parse` must return something that tests false for an unknown word and otherwise yields
        // the meaning through `*`, such as a std::optional. The refusal lists the row's own words,
        // so `parse` has to accept just those.
        const auto meant = parse(text);
        if (!meant)
            refuse(alternatives());
        return *meant;
    }
    // Its place among those words.
    qsizetype choice() const
    {
        // Gives the index in the row's value name: for "auto|lines|none", "lines" gives 1. Callers
        // use it to pick from an array, which must keep the same order as the value name.
        return word([this](const QString &w) {
            const qsizetype at = words().indexOf(w);
            return at < 0 ? std::nullopt : std::optional(at);
        });
    }
    QStringList words() const;
    QString alternatives() const; // "auto, lines or none"
};

// --since's time: a local time the clocks skip reads well but does not
// exist, so QDateTime makes nothing of it; it is refused saying so.
QDateTime Since(const OptionValue &v)
{
    // Reads the text twice: ParseSince gives the result, and the second reading serves only to
    // tell a skipped local time from text that is no time at all.
    const QDateTime since = ParseSince(v.text);
    const QDateTime local = QDateTime::fromString(v.text, Qt::ISODateWithMs);
    // A skipped time has a good date and a good time of day that do not combine, as 02:30 on a
    // night when the clocks go from 02:00 to 03:00. Text with an offset or Z has another time spec
    // and does not come in here. This test must precede the general refusal, which would call such
    // a time badly written.
    if (!since.isValid() && !local.isValid() && local.timeSpec() == Qt::LocalTime && local.date().isValid()
        && local.time().isValid())
        Refuse(QStringLiteral("--since '%1' is no time here: the clocks skip it (daylight saving, or a change of time "
                              "zone); give a time outside the gap, or with its UTC offset (+HH:MM) or Z")
                   .arg(v.text));
    if (!since.isValid())
        v.refuse(QStringLiteral("a date (YYYY-MM-DD) or an ISO 8601 time"));
    return since;
}

// --until: a date reads to its end, as a day's records are meant.
QDateTime Until(const OptionValue &v)
{
    // The result is the first moment after the day: "2024-05-01" gives the start of 2 May, so the
    // bound is meant to be exclusive. The length test matters because a date followed by a time
    // can also read as a date, and would then lose its time.
    const QDate day = QDate::fromString(v.text, Qt::ISODate);
    if (day.isValid() && v.text.size() == 10)
        return day.addDays(1).startOfDay();
    // Plain dates have already returned, so what reaches this point is a date with a time, taken
    // as the bound itself without a day added.
    const QDateTime until = ParseSince(v.text);
    if (!until.isValid())
        v.refuse(QStringLiteral("a date (YYYY-MM-DD) or an ISO 8601 time"));
    return until;
}

using Apply = void (*)(FlashOptions &, const OptionValue &);

// One option: its names and help, what its value does to the options, the
// modes it belongs to, and the words of its refusals where they are its own.
// A row without `apply` is read by the parser itself.
struct OptionRow
{
    // The long name without dashes. It is also the key by which the parser, profiles and the OneOf
    // groups refer to the row, so renaming an option means changing those places too.
    const char *name = "";
    // Shown in the help, and for options read with word() or choice() it is also the list of
    // accepted words, separated by bars.
    const char *valueName = ""; // "" for a switch
    QString help;
    // A plain function pointer, so the lambdas in the table cannot capture anything; what they
    // need comes in through the options and the value.
    Apply apply = nullptr;
    // Tested against the single mode of the run. Rows that choose a mode keep the default here,
    // because a clash between two of them is refused earlier, by ChosenMode.
    unsigned modes = kEveryMode;
    // Zero for an option that leaves the mode alone. No row holds kUpdate, which is what remains
    // when no such switch is given.
    unsigned chooses = 0;          // the mode this switch chooses
    const char *outside = nullptr; // the refusal outside its modes, when "goes with" says too little
    // Completes the sentence for a value left out or empty, so it carries its own article.
    const char *needs = "a value"; // "--port needs a device"
    char shortName = 0;
};

// A new option needs a row here and nothing else to be parsed, listed in the help, suggested for a
// typing slip and checked against the mode. Rows are applied in table order, not in the order
// typed, so no row may count on what another has stored. Designated initialisers must follow the
// order in which OptionRow declares its fields.
const OptionRow kOptionRows[] = {
    {.name = "help", .help = QStringLiteral("Show this text."), .shortName = 'h'},
    {.name = "version", .help = QStringLiteral("Show the version."), .shortName = 'V'},
    {.name = "address",
     .valueName = "TEXT",
     .help = QStringLiteral("Flash start address (default 0x800C800): decimal, or hexadecimal after $, x or 0x; a "
                            "negative number counts back from 2^32 (-1 is 0xFFFFFFFF). Quote a $ address "
                            "('$800C800'): unquoted, the shell reads $8 as a variable."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // The parsed address may be absent, which means the text was unreadable;
             // StartAddressRefusal then looks at the same text again to say why.
             o.address = ParseStartAddress(v.text);
             if (!o.address)
                 Refuse(QStringLiteral("--address: ") + WithFullStop(StartAddressRefusal(v.text)));
         }},
    {.name = "port",
     .valueName = "DEVICE",
     .help = QStringLiteral("Use this serial port (a device, or a /dev/serial/by-id/ or by-path/ link) instead of "
                            "finding the adapter by its USB identifiers (0483:5740)."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.port = v.nonEmpty(); },
     .needs = "a device"},
    {.name = "serial",
     .valueName = "SN",
     .help = QStringLiteral("Use the adapter with this USB serial number."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.serial = v.nonEmpty(); }},
    {.name = "all",
     .help = QStringLiteral("Update every adapter present at once; log lines start with the port."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.all = true; }},
    {.name = "list",
     .help = QStringLiteral("List the adapters present: device, by-id link, serial number, description, "
                            "tab-separated; no image needed."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.list = true; },
     .chooses = kList},
    {.name = "json",
     .help = QStringLiteral("JSON Lines on stdout instead of the log lines."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.json = true; },
     .modes = kEveryMode & ~kReport,
     .outside = "--report writes a page, not JSON"},
    {.name = "progress",
     .valueName = "auto|lines|none",
     .help = QStringLiteral("Progress on stderr: auto (a line redrawn on a terminal), lines (one line per percent, "
                            "also into a pipe) or none."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // The array repeats the order of "auto|lines|none", since choice() returns only a
             // position. Adding a word to the value name without adding a mode here would make
             // at() throw std::out_of_range, which ParseFlashArguments does not catch.
             o.progress =
                 std::array{ProgressMode::Auto, ProgressMode::Lines, ProgressMode::None}.at(std::size_t(v.choice()));
         }},
    {.name = "pace",
     .valueName = "fixed|reply",
     .help = QStringLiteral("fixed: every request waits its full time (default); reply: on as soon as the reply is "
                            "in, only for devices known to answer promptly."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.timing.pace = v.word(ParsePace); }},
    {.name = "grace",
     .valueName = "MS",
     .help = QStringLiteral("Extra time a reply may be late, 0 to 1000 (default 0)."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // The check and the refusal take the limit from BootSession, while the help text
             // spells it out; a changed constant has to be carried into the help by hand.
             const int most = int(BootSession::kMaxGrace.count());
             o.timing.grace =
                 std::chrono::milliseconds(v.number(0, most, QStringLiteral("milliseconds from 0 to %1").arg(most)));
         }},
    {.name = "poll",
     .valueName = "MS",
     .help = QStringLiteral("With --pace reply: the pause after each status poll, 10 to 1000, in place of 1000 ms "
                            "(and of 100 ms between verdict polls, when shorter); every wait still gives up after "
                            "its own time."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Stored whatever the pace is. Whether a poll pause is allowed is decided in Parse,
             // after the merge, because the pace may come from a profile.
             const int least = int(BootSession::kMinPoll.count());
             const int most = int(BootSession::kMaxPoll.count());
             o.timing.poll = std::chrono::milliseconds(
                 v.number(least, most, QStringLiteral("milliseconds from %1 to %2").arg(least).arg(most)));
         },
     .modes = kFlashes},
    {.name = "retries",
     .valueName = "N",
     .help = QStringLiteral("Start again from the beginning up to N times after an attempt that did not flash, once "
                            "the port is open: also when the device never answered (boot time-out). A port that "
                            "cannot be opened is not retried (default 0)."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Counts further attempts, not attempts in all: 2 allows up to three tries, and 0
             // leaves the first one alone.
             o.retries = v.number(0, kMaxRetries, QStringLiteral("a count from 0 to %1").arg(kMaxRetries));
         }},
    {.name = "format",
     .valueName = "auto|bin|ihex|srec|elf",
     .help = QStringLiteral("How IMAGE is read: auto, an ELF file as elf, a file that parses completely as Intel "
                            "HEX or S-records converted, else its bytes as they are (default); bin, its bytes as "
                            "they are; ihex or srec, converted from Intel HEX or S-records; elf, the allocated "
                            "sections at their load addresses, as objcopy -O binary lays them out. A converted file "
                            "is written at its own address."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.format = v.word(ParseImageFormat); }},
    {.name = "pin-sha256",
     .valueName = "HEX",
     .help = QStringLiteral("Flash only an image whose SHA-256 (of the bytes sent, as converted) is HEX, 64 "
                            "hexadecimal digits; any other is refused before a port is opened. Overrides a "
                            "profile's \"image_sha256\"."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Parsed at once, so a mistyped digest is refused here as an argument and cannot be
             // taken later for an image that does not match.
             o.pinSha256 = ParseSha256Hex(v.text);
             if (!o.pinSha256)
                 v.refuse(QStringLiteral("64 hexadecimal digits"));
         },
     .modes = kFlashes},
    {.name = "check",
     .help = QStringLiteral("Flash nothing: read and convert IMAGE, resolve the address, check the numbers' place, "
                            "the pinned SHA-256 and the profile, and print what would be flashed (format, address "
                            "range, bytes, CRC-16, SHA-256, banks; a profile's slots and whether their adapters are "
                            "present). No request goes to a device and no record is written. With a profile, the "
                            "loop is implied. Exit status as the run's before its first board."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.check = true; },
     .modes = kFlashes},
    {.name = "loop",
     .help = QStringLiteral("Automatic mode: flash every board as it arrives, on every slot (the adapter chosen, or "
                            "every one with --all), until stopped. A first SIGINT/SIGTERM takes no new boards, a "
                            "second calls updates off."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.loop = true; },
     .chooses = kLoop},
    {.name = "trigger",
     .valueName = "boot|stdin",
     .help = QStringLiteral("With --loop, what starts an update: boot, a board showing up in its boot loader "
                            "(default; never enters a board that runs its application); stdin, each line read (the "
                            "board's id), one slot only."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Same order as "boot|stdin"; the position from choice() is the only link between
             // word and trigger.
             o.trigger = std::array{LoopTrigger::Boot, LoopTrigger::Stdin}.at(std::size_t(v.choice()));
         },
     .modes = kLoop},
    {.name = "gap",
     .valueName = "MS",
     .help = QStringLiteral("With --loop, a board counts as removed once it has not answered for MS (%1 to %2, "
                            "default %3).")
                 .arg(kMinGap.count())
                 .arg(kMaxGap.count())
                 .arg(LoopSettings::kDefaultGap.count()),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Both ends are within reach of int, which number() works in; a larger kMaxGap would
             // have to stay there as well.
             const int low = int(kMinGap.count()), high = int(kMaxGap.count());
             o.gap = std::chrono::milliseconds(
                 v.number(low, high, QStringLiteral("milliseconds from %1 to %2").arg(low).arg(high)));
         },
     .modes = kLoop},
    {.name = "count",
     .valueName = "N",
     .help = QStringLiteral("With --loop, end after N boards have ended, however each ended."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Zero is refused rather than read as "no limit": a run without a limit is asked for
             // by leaving the option out.
             o.count = v.number(1, std::numeric_limits<int>::max(), QStringLiteral("a number of boards from 1 up"));
         },
     .modes = kLoop},
    {.name = "on-result",
     .valueName = "PROGRAM",
     .help = QStringLiteral("With --loop, run PROGRAM (a path, or a name found in PATH; no arguments: a wrapper "
                            "script takes any) after each board's final result, with the result's JSON line on its "
                            "stdin and QUILLMAR_OK, QUILLMAR_OUTCOME, QUILLMAR_DETAIL, QUILLMAR_BOARD, "
                            "QUILLMAR_BOARD_ID, QUILLMAR_SERIAL_NUMBER, QUILLMAR_SLOT, QUILLMAR_RECORD_ID and "
                            "QUILLMAR_IMAGE_SHA256 in its environment. The slot takes its next board once it has "
                            "ended; what it did goes on the record, never changing the board's outcome."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.onResult = QStringList{v.nonEmpty()}; },
     .modes = kLoop,
     .needs = "a program"},
    {.name = "on-result-timeout",
     .valueName = "S",
     .help = QStringLiteral("With --on-result, the seconds the program may take (1 to %1, default %2); past them "
                            "its process group gets SIGTERM, and SIGKILL 2 s later.")
                 .arg(HookSettings::kMaxTimeout.count() / 1000)
                 .arg(HookSettings::kDefaultTimeout.count() / 1000),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // The hook limits are divided by 1000 because this option counts in seconds. The
             // value is stored as std::chrono::seconds, so the unit goes with it and chrono does
             // any conversion.
             const int most = int(HookSettings::kMaxTimeout.count() / 1000);
             o.onResultTimeout =
                 std::chrono::seconds(v.number(1, most, QStringLiteral("seconds from 1 to %1").arg(most)));
         },
     .modes = kLoop},
    {.name = "verbose",
     .help = QStringLiteral("Dump every frame to and from the device on stderr; twice (-vv), every read and write "
                            "of the port as well, with its time since the port was opened. The one option that "
                            "may be given more than once."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.verbose = 1; },
     .shortName = 'v'},
    {.name = "language",
     .valueName = "en|ru",
     .help = QStringLiteral("The language of the log lines: en, English; ru, the boot loader's documented Russian. "
                            "Default: a profile's \"language\", else $QUILLMAR_LANGUAGE, else the locale's "
                            "(LANGUAGE, LC_ALL, LC_MESSAGES, LANG): en* speaks English, anything else Russian. The "
                            "command line's own messages are English whatever the language."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.language = v.word(ParseLanguage); }},
    {.name = "quiet",
     .help = QStringLiteral("No log lines or progress: only errors and the exit status."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.quiet = true; },
     .shortName = 'q'},
    {.name = "number-at",
     .valueName = "ADDRESS",
     .help = QStringLiteral(
         "With --loop: write each board's serial number into its flash at this address "
         "(decimal, or hexadecimal after $, x or 0x). The place must lie inside the image and hold only FF bytes in "
         "the file; each board's image is the file's with its number written in, under its own "
         "CRC. The numbers come from a pool in the records, so never twice on any station "
         "sharing them."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Takes the same forms as --address. Its presence is what the other number options
             // are checked against at the end of Parse.
             o.numberAt = ParseStartAddress(v.text);
             if (!o.numberAt)
                 Refuse(QStringLiteral("--number-at: ") + StartAddressRefusal(v.text));
         },
     .modes = kLoop},
    {.name = "number-format",
     .valueName = "FORMAT",
     .help = QStringLiteral("With --number-at: how the number is written: u32le (default), u32be, u64le, or ascii:N "
                            "for N decimal digits, zero-padded (N from 1 to 20)."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Left unset when the option is absent; Parse then checks --number-first against a
             // default-made NumberFormat.
             o.numberFormat = ParseNumberFormat(v.text);
             if (!o.numberFormat)
                 v.refuse(NumberFormatForms());
         },
     .modes = kLoop},
    {.name = "number-pool",
     .valueName = "NAME",
     .help = QStringLiteral("With --number-at: the pool the numbers come from (default: the image file's name)."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.numberPool = v.nonEmpty(); },
     .modes = kLoop},
    {.name = "number-first",
     .valueName = "N",
     .help = QStringLiteral("With --number-at: start a new pool at N (a pool that exists is refused; without it a "
                            "new pool starts at 1)."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.numberFirst = v.serialNumber(); },
     .modes = kLoop},
    {.name = "records",
     .valueName = "PATH|URI",
     .help = QStringLiteral("Keep the record of every update in this SQLite file, or on the PostgreSQL server of a "
                            "postgresql:// URI (password in ~/.pgpass, not in the URI); also read there by --history "
                            "and --summary. Default: $QUILLMAR_RECORDS, else $XDG_STATE_HOME/quillmar/records.sqlite."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // An empty value is refused here, whereas an empty "records" in a profile means that
             // no records are kept; MergeProfile handles that case itself.
             if (v.text.isEmpty())
                 Refuse(QStringLiteral("--records needs a file or a postgresql:// URI"));
             o.records = v.text;
         }},
    {.name = "no-records",
     .help = QStringLiteral("Keep no record of the update."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.noRecords = true; },
     .modes = kFlashes | kList,
     .outside = "--no-records leaves nothing to read"},
    {.name = "operator",
     .valueName = "NAME",
     .help = QStringLiteral("Who runs the update, for the record (default: the login name)."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Spaces alone count as no name, but the trimming serves the test only: a name with
             // spaces around it is stored as typed.
             if (v.text.trimmed().isEmpty())
                 Refuse(QStringLiteral("--operator needs a name"));
             o.operatorName = v.text;
         }},
    {.name = "history",
     .help = QStringLiteral("Print the records, newest first, instead of updating (no image): aligned columns, JSON "
                            "Lines (--json) or CSV (--csv)."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.query = RecordsQuery::History; },
     .chooses = kHistory},
    {.name = "summary",
     .help = QStringLiteral("Print per day (UTC) and image (or as --by groups) the boards, those passed, those that "
                            "passed at their first attempt, the yield and first-pass yield, the attempts and the "
                            "outcomes of those that failed, instead of updating; no image."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.query = RecordsQuery::Summary; },
     .chooses = kSummary},
    {.name = "by",
     .valueName = "KEYS",
     .help = QStringLiteral("With --summary: group by these, in this order, instead of day and image: a comma list "
                            "of day, station, slot, operator and image."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // The whole list is accepted or refused as one, so a single unknown or repeated key
             // leaves no partial grouping behind.
             const auto by = ParseSummaryGrouping(v.text);
             if (!by)
                 v.refuse(QStringLiteral("a comma list of %1, each once").arg(SummaryGroupingWords()));
             o.by = *by;
         },
     .modes = kSummary},
    {.name = "report",
     .valueName = "FILE",
     .help = QStringLiteral("Write a report of the records as one HTML page, charts and tables for a line manager "
                            "(yield per day and station, boards per hour, failure causes, stations and slots, "
                            "update times, images), instead of updating; no image."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // The one mode switch that takes a value: it sets the query and the path together, so
             // a report query does not leave this row without a file.
             o.query = RecordsQuery::Report;
             o.reportPath = v.nonEmpty();
         },
     .chooses = kReport,
     .needs = "a file"},
    {.name = "since",
     .valueName = "DATE",
     .help = QStringLiteral("With --history, --summary or --report: records started from this local date "
                            "(YYYY-MM-DD) or ISO 8601 time on."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.since = Since(v); },
     .modes = kReadsRecords},
    {.name = "until",
     .valueName = "DATE",
     .help = QStringLiteral("With --history, --summary or --report: records started up to the end of this local "
                            "date (YYYY-MM-DD), or before this ISO 8601 time."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.until = Until(v); },
     .modes = kReadsRecords},
    {.name = "station",
     .valueName = "NAMES",
     .help = QStringLiteral("With --history, --summary or --report: the records of these stations (a comma list). "
                            "When flashing: this station's one name in its records, where a line's PCs share a "
                            "host name (the profile's \"station\"; the host name otherwise)."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Empty pieces between commas are dropped, so "a,,b" gives two names. The option has
             // two meanings, a filter when reading and a single name when flashing; the names are
             // gathered alike here, and Parse sorts out the second case once the mode is known.
             for (const QString &name : v.nonEmpty().split(u','))
                 if (!name.isEmpty())
                     o.stations << name;
         },
     .modes = kReadsRecords | kFlashes,
     .needs = "a name"},
    {.name = "local-time",
     .help = QStringLiteral("With --summary or --report: days and hours on this machine's clock, not UTC."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.localTime = true; },
     .modes = kSummary | kReport},
    {.name = "board",
     .valueName = "ID",
     .help = QStringLiteral("With --history or --summary: the records of this board id, or of the board #N (its "
                            "number in the run)."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Argument bytes that are not valid UTF-8 arrive as the replacement character, which
             // is why its presence marks an id that was not text.
             o.board = v.nonEmpty();
             // What the records hold is text: an id that is not is no board's.
             if (o.board.contains(QChar::ReplacementCharacter) || HoldsControl(o.board))
                 v.refuse(QStringLiteral("a board id: UTF-8 text without control characters"));
         },
     .modes = kHistory | kSummary},
    {.name = "number",
     .valueName = "N",
     .help = QStringLiteral("With --history or --summary: the records of the board with this serial number "
                            "(--number-at)."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.serialNumber = v.serialNumber(); },
     .modes = kHistory | kSummary},
    {.name = "log",
     .valueName = "ID",
     .help = QStringLiteral("With --history: the log of one attempt, by its record id or the id's beginning as "
                            "--history shows it, each line after its milliseconds from the attempt's start, then "
                            "why it failed."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.logId = v.nonEmpty(); },
     .modes = kHistory},
    {.name = "limit",
     .valueName = "N",
     .help = QStringLiteral("With --history: the newest N records only."),
     .apply =
         [](FlashOptions &o, const OptionValue &v) {
             // Starts at 1, as a limit of zero records would print nothing; leaving the option out
             // is the way to see them all.
             o.limit = v.number(1, std::numeric_limits<int>::max(), QStringLiteral("a number of records from 1 up"));
         },
     .modes = kHistory},
    {.name = "image",
     .valueName = "FILE|CRC",
     .help = QStringLiteral("With --history or --summary: the records of this image: a file (its bytes as sent, read "
                            "as --format says), else a CRC-16 in hex, else the image path recorded."),
     .apply = [](FlashOptions &o, const OptionValue &v) { o.imageFilter = v.nonEmpty(); },
     .modes = kHistory | kSummary},
    {.name = "csv",
     .help = QStringLiteral("With --history or --summary: CSV with a header, for a spreadsheet."),
     .apply = [](FlashOptions &o, const OptionValue &) { o.csv = true; },
     .modes = kHistory | kSummary},
    {.name = "profile",
     .valueName = "PROFILE",
     .help = QStringLiteral("With --loop, take the image and settings from this station profile (JSON, as "
                            "quillmar-station saves it); options given override it."),
     .modes = kLoop},
};

// Options that each say the same thing their own way: at most one of each.
struct OneOf
{
    // Groups of two are filled up with an empty name, which the check in CheckBelonging passes
    // over.
    std::array<const char *, 3> names;
    const char *refusal;
};

// These clashes are between options that may each be right for the mode, so the mode check cannot
// find them. --log and --json are in no common group and may be given together.
const OneOf kOneOf[] = {
    {{"port", "serial", "all"}, "--port, --serial and --all each choose the adapters: give one of them"},
    {{"records", "no-records", ""}, "--records and --no-records say opposite things: give one of them"},
    {{"json", "csv", ""}, "--json and --csv are two forms: give one of them"},
    {{"log", "csv", ""}, "--log shows one attempt's log as text or --json, not as CSV"},
};

QString OptionValue::name() const
{
    return QString::fromLatin1(row.name);
}

// Shared by a value missing at the end of the line and one given as empty, so "--port" and
// "--port=" are refused in the same words: "--port needs a device".
[[noreturn]] void RefuseMissing(const OptionRow &row)
{
    Refuse(QStringLiteral("--%1 needs %2").arg(QString::fromLatin1(row.name), QString::fromLatin1(row.needs)));
}

// Hands the text back unchanged, so a row can check and store it in one expression. Spaces count
// as content.
QString OptionValue::nonEmpty() const
{
    if (text.isEmpty())
        RefuseMissing(row);
    return text;
}

QStringList OptionValue::words() const
{
    return QString::fromLatin1(row.valueName).split(u'|');
}

// Takes the last word off and joins the rest with commas: "boot|stdin" gives "boot or stdin". It
// needs two words or more; with one, the sentence would begin with "or".
QString OptionValue::alternatives() const
{
    QStringList all = words();
    const QString last = all.takeLast();
    return all.join(u", ") + QStringLiteral(" or ") + last;
}

// An empty value name marks a switch, by the same convention as QCommandLineOption, to which
// AddOptions passes the string.
bool TakesValue(const OptionRow &row)
{
    return *row.valueName != 0;
}

// The row of a long or a one-letter name.
const OptionRow *RowNamed(QStringView name)
{
    // Returns a pointer into the table, so two spellings of one option give the same pointer and
    // callers can compare rows by address. An unknown name gives null.
    for (const OptionRow &row : kOptionRows) {
        // The one-letter test applies only to names of one character, so "v" and "verbose" find
        // the same row while "ver" finds none.
        if (name == QLatin1String(row.name) || (name.size() == 1 && name[0] == QLatin1Char(row.shortName)))
            return &row;
    }
    return nullptr;
}

// Called for parsing as well as for the usage text, so the help lists just what the parser
// accepts.
void AddOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral("Writes IMAGE into the device's flash through the Zerlo adapter."));
    // Makes -vq mean -v and -q, not one option named "vq". IsOptionWord splits words with a single
    // dash in the same way and has to agree with this setting.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    for (const OptionRow &row : kOptionRows) {
        QStringList names;
        if (row.shortName)
            names << QString(QLatin1Char(row.shortName));
        names << QString::fromLatin1(row.name);
        // The names keep both spellings, so isSet() with the long name is also true when the
        // letter was typed.
        parser.addOption(QCommandLineOption(names, row.help, QString::fromLatin1(row.valueName)));
    }
    parser.addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The firmware image file."));
}

bool IsSet(const QCommandLineParser &parser, const OptionRow &row)
{
    return parser.isSet(QString::fromLatin1(row.name));
}

// Edits (a letter in, out, changed, or two swapped) from one name to another.
int Distance(QStringView a, QStringView b)
{
    // Cell (x, y) holds the fewest edits from the first x letters of `a` to the first y letters of
    // `b`, hence one row and one column more than the lengths.
    std::vector<std::vector<int>> d(std::size_t(a.size() + 1), std::vector<int>(std::size_t(b.size() + 1)));
    const auto at = [&d](qsizetype x, qsizetype y) -> int & { return d[std::size_t(x)][std::size_t(y)]; };
    for (qsizetype i = 0; i <= a.size(); ++i) {
        for (qsizetype j = 0; j <= b.size(); ++j) {
            if (i == 0 || j == 0) {
                // Against an empty beginning, each letter of the other costs one edit; either i or
                // j is zero here, so the sum is that length.
                at(i, j) = int(i + j);
                continue;
            }
            // The cheapest of dropping a letter, adding one, and changing one, the last of which
            // is free when the letters agree.
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + int(a[i - 1] != b[j - 1])});
            // Two neighbours swapped count as one edit, not two, so "jsno" is at distance 1 from
            // "json" and can still be suggested. The bounds on i and j keep the look back by two
            // inside the table.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
        }
    }
    return d.back().back();
}

// The option a mistyped long name most likely meant: the one nearest, within
// one edit, or two for a name of seven letters or more ("--sumry"), and fewer
// than half the name ("--fast" is no "--list", "--baud" no "--board"), when
// no other is as near.
QString NearestOption(const QString &typed)
{
    // One more than the largest distance the loop accepts, so the first name that qualifies is
    // nearer and is taken.
    int best = 3;
    QString nearest;
    for (const OptionRow &row : kOptionRows) {
        const QString name = QString::fromLatin1(row.name);
        const int d = Distance(typed, name);
        const qsizetype longer = std::max(typed.size(), name.size());
        // With "sumry", "summary" is 2 edits away and 7 letters long: 4 is less than 7 and two
        // edits are allowed, so it stays. "fast" against "list" falls to the half rule (4 is not
        // less than 4), and "baud" against "board" to the limit of one edit for short names.
        if (d > best || 2 * qsizetype(d) >= longer || d > (longer >= 7 ? 2 : 1))
            continue;
        // A name as near as the best so far clears the suggestion, while `best` stays: further
        // ties clear it again, and only a strictly nearer name can bring one back.
        nearest = d < best ? name : QString();
        best = d;
    }
    return nearest;
}

[[noreturn]] void RefuseUnknown(const QString &name)
{
    // A single letter gets no suggestion: any other letter would be one edit away, which says
    // nothing about what was meant.
    if (name.size() == 1)
        Refuse(QStringLiteral("unknown option -%1").arg(name));
    const QString meant = NearestOption(name);
    Refuse(QStringLiteral("unknown option --%1").arg(name),
           meant.isEmpty() ? QString() : QStringLiteral("Did you mean --%1?").arg(meant));
}

// Whether a word is one of the options: --json, --port=x, -vq.
bool IsOptionWord(const QString &word)
{
    // The end-of-options mark counts as well, so `--serial --` is refused instead of taking the
    // mark for a serial number.
    if (word == u"--")
        return true;
    // Only the part before the equals sign is looked up. An unknown word with two dashes is not an
    // option word, so it can still be a value.
    if (word.startsWith(u"--"))
        return RowNamed(word.mid(2).section(u'=', 0, 0)) != nullptr;
    // A dash alone is ordinary text, and the letter test below would be true for it, having no
    // letters to look at.
    if (word.size() < 2 || !word.startsWith(u'-'))
        return false;
    // All letters must be options. This lets `--address -1` through, since 1 is no option letter
    // and negative addresses are allowed.
    return std::all_of(word.begin() + 1, word.end(), [](QChar c) { return RowNamed(QStringView(&c, 1)) != nullptr; });
}

// The words as typed, where QCommandLineParser takes what it should not: an
// option word as the value of the option before it (`--serial --json img`:
// most likely a value left out; written --serial=--json, it is meant), and
// an option given more than once (which one counts is a guess, so none does).
void CheckWords(const QCommandLineParser &parser, const QStringList &arguments)
{
    // Looks at pairs of words and stops at "--", after which all is positional. The last word has
    // no successor to check; if it lacks its value, the parser has already failed in ReadWords.
    for (qsizetype i = 0; i + 1 < arguments.size() && arguments[i] != u"--"; ++i) {
        const QString &word = arguments[i];
        // Only long names without an equals sign are looked at: with one, the value is part of the
        // same word, and none of the one-letter options in the table takes a value.
        const OptionRow *row = word.startsWith(u"--") && !word.contains(u'=') ? RowNamed(word.mid(2)) : nullptr;
        if (!row || !TakesValue(*row))
            continue;
        if (IsOptionWord(arguments[i + 1]))
            Refuse(QStringLiteral("%1 needs a value, and %2 is an option; write %1=%2 if it is the value")
                       .arg(word, arguments[i + 1]));
        // Steps over the value just checked, so that it is not itself read as an option with a
        // value of its own.
        ++i;
    }
    QList<const OptionRow *> seen;
    // The parser lists a name for each time it was given, as spelled there. Mapping names to rows
    // makes `-q --quiet` count as the same option twice.
    for (const QString &name : parser.optionNames()) {
        const OptionRow *row = RowNamed(name);
        if (row == RowNamed(u"verbose"))
            continue; // counts: -vv says more than -v
        if (seen.contains(row))
            Refuse(QStringLiteral("--%1 is given more than once").arg(QString::fromLatin1(row->name)));
        seen << row;
    }
}

void ReadWords(QCommandLineParser &parser, const QStringList &arguments)
{
    // parse() reports failure where process() would print and end the program, which keeps the
    // wording and the exit with the caller. It skips the first word as the program's name, so one
    // is put in front.
    if (!parser.parse(QStringList{kProgram} + arguments)) {
        if (!parser.unknownOptionNames().isEmpty())
            RefuseUnknown(parser.unknownOptionNames().constFirst());
        // QCommandLineParser says a value is missing only in its own words:
        // see whether the last word is an option that takes one.
        const OptionRow *row =
            arguments.isEmpty() || !arguments.last().startsWith(u"--") ? nullptr : RowNamed(arguments.last().mid(2));
        // A value can only be missing at the end of the line, because anywhere else the parser
        // takes the next word for it. Unknown options have been dealt with above, so this reading
        // of the last word is not confused by them.
        if (row && TakesValue(*row))
            RefuseMissing(*row);
        Refuse(parser.errorText());
    }
    // Runs only on words that parsed, as it relies on the parser's list of recognised names.
    CheckWords(parser, arguments);
}

// The switches that choose a mode: "--history or --summary".
QString ModeWords(unsigned modes)
{
    // Follows table order after the update: kFlashes gives "an update or --loop". The same words
    // serve to name a single mode, as in "--summary reads the records: no image".
    QStringList words;
    if (modes & kUpdate)
        words << QStringLiteral("an update");
    for (const OptionRow &row : kOptionRows) {
        if (row.chooses & modes)
            words << QStringLiteral("--%1").arg(QString::fromLatin1(row.name));
    }
    return words.join(QStringLiteral(" or "));
}

// The mode the switches choose; two are refused.
unsigned ChosenMode(const QCommandLineParser &parser)
{
    // Yields a value with one bit set, which the later tests against groups of modes rely on: a
    // second switch does not return but is refused inside the loop.
    const OptionRow *chosen = nullptr;
    for (const OptionRow &row : kOptionRows) {
        if (!row.chooses || !IsSet(parser, row))
            continue;
        if (!chosen) {
            chosen = &row;
            continue;
        }
        // The names come in table order, so the message is the same whichever of the two was typed
        // first.
        const QString names =
            QStringLiteral("--%1 and --%2").arg(QString::fromLatin1(chosen->name), QString::fromLatin1(row.name));
        const unsigned both = chosen->chooses | row.chooses;
        // Neither switch flashes, so both only print something, --list included. Past this test
        // one of the two is --loop, and the ending is added when the other reads records: --loop
        // with --history gets it, --loop with --list does not.
        if (!(both & kFlashes))
            Refuse(names + QStringLiteral(" are two reports: give one of them"));
        Refuse(names + QStringLiteral(" do not go together")
               + (both & kReadsRecords ? QStringLiteral(": one flashes, the other reads") : QString()));
    }
    return chosen ? chosen->chooses : kUpdate;
}

// Refuses an option given where it means nothing, and two that say the same
// thing.
void CheckBelonging(const QCommandLineParser &parser, unsigned mode)
{
    // The mode must be final by now, including the loop implied by checking a profile. For
    // example, --count in a plain update has kLoop against kUpdate, no common bit, and is refused
    // with "--count goes with --loop".
    for (const OptionRow &row : kOptionRows) {
        if (!(row.modes & mode) && IsSet(parser, row))
            Refuse(row.outside
                       ? QString::fromLatin1(row.outside)
                       : QStringLiteral("--%1 goes with %2").arg(QString::fromLatin1(row.name), ModeWords(row.modes)));
    }
    // The filler names are held back from the parser, which would otherwise be asked about an
    // option it was not given.
    const auto given = [&parser](const char *name) { return *name != 0 && parser.isSet(QString::fromLatin1(name)); };
    for (const OneOf &group : kOneOf) {
        if (std::count_if(group.names.begin(), group.names.end(), given) > 1)
            Refuse(QString::fromLatin1(group.refusal));
    }
}

// The options given, each as its row reads it.
FlashOptions Applied(const QCommandLineParser &parser)
{
    // Runs after CheckWords and CheckBelonging, so a value here is the only one given and its
    // option means something in this mode.
    FlashOptions o;
    for (const OptionRow &row : kOptionRows) {
        // Rows without a function are passed over: help and version are answered by Parse, and the
        // profile is read by MergeProfile once all else is applied. A switch gets an empty text,
        // which its function ignores.
        if (row.apply && IsSet(parser, row))
            row.apply(o, {row, parser.value(QString::fromLatin1(row.name))});
    }
    return o;
}

// The profile's slots, for a loop that names no adapter of its own: exactly
// those, or every adapter when the profile names none.
void ProfileSlots(FlashOptions &o, const StationProfile &profile, const QString &path)
{
    // The trigger may itself come from the profile, so this must run after the profile's fields
    // are applied. Both stdin cases are refused before anything is stored, in words that name the
    // profile; the later check in Parse would blame an --all that nobody typed.
    if (profile.stationSlots.size() > 1 && o.trigger == LoopTrigger::Stdin)
        Refuse(QStringLiteral("--trigger stdin updates one slot, and the profile %1 names %2: choose one with "
                              "--port or --serial")
                   .arg(path)
                   .arg(profile.stationSlots.size()));
    if (profile.stationSlots.isEmpty() && o.trigger == LoopTrigger::Stdin)
        Refuse(QStringLiteral("--trigger stdin updates one slot, and the profile %1 names none (every adapter): "
                              "name one in its \"slots\", or choose it with --port or --serial")
                   .arg(path));
    // No slots in the profile is a choice of its own, every adapter, and is passed on as if --all
    // had been given.
    if (profile.stationSlots.isEmpty())
        o.all = true;
    else
        o.stationSlots = profile.stationSlots;
}

// The profile's settings where the command line gives none: options given
// override it.
void MergeProfile(FlashOptions &o, const QCommandLineParser &parser)
{
    // Expects the options already filled from the command line, with --station moved to
    // stationName, because several steps below decide by what is set there.
    const QString path = OptionValue{*RowNamed(u"profile"), parser.value(QStringLiteral("profile"))}.nonEmpty();
    const auto loaded = LoadStationProfile(path);
    // The loader gives either a profile or the reason as text, which becomes the refusal
    // unchanged.
    if (const auto *why = std::get_if<QString>(&loaded))
        Refuse(*why);
    const StationProfile &profile = std::get<StationProfile>(loaded);
    const auto left = [&parser](const char *name) { return !parser.isSet(QString::fromLatin1(name)); };
    // Each setting as if its option had been given with the profile's text.
    for (const ProfileField &field : ProfileFields()) {
        // No text means that the profile leaves the setting alone, and an empty option name that
        // no option matches it. One given on the command line is skipped here, which is how it
        // overrides the profile.
        const std::optional<QString> text = field.text(profile);
        if (!text || field.option.isEmpty() || parser.isSet(field.option))
            continue;
        // A field's option must name a row of the table that has a function, since neither is
        // checked here. A bad value from the profile is refused in the option's own words, under
        // its name.
        const OptionRow &row = *RowNamed(field.option);
        row.apply(o, {row, *text});
    }
    // stationName is already filled when --station was given, so the profile's name is only the
    // fallback.
    if (profile.station && o.stationName.isEmpty())
        o.stationName = *profile.station;
    // A program with its arguments, which --on-result (a program alone) cannot say.
    if (!profile.onResult.isEmpty() && left("on-result")) {
        // Only the program's own entry may be rewritten; its arguments stay as the profile has
        // them. A name without a slash is left alone, to be looked up in PATH.
        o.onResult = profile.onResult;
        if (o.onResult.first().contains(u'/'))
            o.onResult.first() = ProfilePath(path, o.onResult.first());
    }
    // Either option on the command line settles the question, so a profile with a store does not
    // undo --no-records. Otherwise an empty entry turns records off, one with "://" is kept as a
    // URI, and any other is taken as a file path and goes through ProfilePath.
    if (profile.records && left("records") && left("no-records")) {
        if (profile.records->isEmpty())
            o.noRecords = true;
        else
            o.records = profile.records->contains(u"://") ? *profile.records : ProfilePath(path, *profile.records);
    }
    // The profile's slots are the station: --all would flash adapters it
    // does not name (a neighbouring fixture, a spare on the bench).
    if (!left("all") && !profile.stationSlots.isEmpty())
        Refuse(QStringLiteral("--all takes every adapter, and the profile %1 names its slots: leave --all out (or "
                              "\"slots\" out of the profile for every adapter)")
                   .arg(path));
    // Any adapter choice on the command line replaces the profile's slots as a whole; they are not
    // combined.
    if (left("port") && left("serial") && left("all"))
        ProfileSlots(o, profile, path);
    // Filled in only when no image was typed. The test at the end of Parse counts on this when it
    // lets a run with a profile pass without an image argument.
    if (parser.positionalArguments().isEmpty())
        o.image = ProfilePath(path, profile.image);
}

ParsedArguments Parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    AddOptions(parser);
    ReadWords(parser, arguments);
    // Answered before the mode and the combinations are checked, so --help works beside options
    // that would not go together. Words the parser cannot read are still refused first.
    if (parser.isSet(QStringLiteral("help")))
        return ArgumentsEnd::Help;
    if (parser.isSet(QStringLiteral("version")))
        return ArgumentsEnd::Version;
    unsigned mode = ChosenMode(parser);
    // A profile describes a loop; checking one needs no --loop to say so.
    const bool checksProfile =
        mode == kUpdate && parser.isSet(QStringLiteral("check")) && parser.isSet(QStringLiteral("profile"));
    // Changing the mode before CheckBelonging is what lets --profile, a loop option, pass without
    // --loop, and the other loop options with it.
    if (checksProfile)
        mode = kLoop;
    CheckBelonging(parser, mode);
    // From here on the options are complete for the command line alone; values from a profile join
    // them further down.
    FlashOptions o = Applied(parser);
    // The --loop row was not applied when the loop is only implied, so the flag is set here to
    // agree with the mode.
    o.loop = o.loop || checksProfile;
    const QStringList given = parser.optionNames();
    // Replaces the 1 stored by the row with the number of times given, at most 2: `-v --verbose`
    // gives 2, and so does -vvv. Both spellings lead to the same row, so they add up.
    o.verbose = int(std::min<qsizetype>(2, std::count_if(given.begin(), given.end(), [](const QString &n) {
                                            return RowNamed(n) == RowNamed(u"verbose");
                                        })));
    // A run's records carry one station; a list names the stations a report reads.
    if ((mode & kFlashes) && !o.stations.isEmpty()) {
        // The comma list is good for reading but not for flashing, where each record takes a
        // single station.
        if (o.stations.size() > 1)
            Refuse(
                QStringLiteral("--station names this one station when flashing, not '%1'").arg(o.stations.join(u',')));
        // Taking the name out leaves `stations` empty, so when flashing there is no filter left
        // over. This has to come before the merge, which fills in the profile's name only if
        // stationName is still empty.
        o.stationName = o.stations.takeFirst();
    }
    // Placed before the checks that follow so that they see the final settings, whichever source
    // each came from.
    if (parser.isSet(QStringLiteral("profile")))
        MergeProfile(o, parser);
    // Fixed pacing is for devices that need the prescribed waits, the
    // pauses between polls among them.
    if (o.timing.poll && o.timing.pace != Pace::Reply)
        Refuse(QStringLiteral("--poll goes with --pace reply: fixed pacing keeps the pauses between status polls"));
    // Looks at the merged program, so the option may also be used to change the timeout of a
    // program that the profile names.
    if (o.onResult.isEmpty() && parser.isSet(QStringLiteral("on-result-timeout")))
        Refuse(QStringLiteral("--on-result-timeout goes with --on-result"));
    // Refused before any board is taken: a board flashed whose label never
    // prints is found only at the end of the line.
    if (!o.onResult.isEmpty()) {
        // The first alternative holds the program to run, the second the words of the refusal. The
        // program is checked here even when only --check was asked for.
        const auto program = CheckHookProgram(o.onResult.first());
        if (program.index() == 1)
            Refuse(std::get<1>(program));
        // What the check returns replaces the name as given, so the run uses the very program that
        // was checked.
        o.onResult.first() = std::get<0>(program);
    }
    // Covers --all typed or set by other means; the profile's slots have had their own refusal in
    // ProfileSlots.
    if (o.trigger == LoopTrigger::Stdin && o.all)
        Refuse(QStringLiteral("--trigger stdin updates one slot: choose it with --port or --serial, not --all"));
    // Tested after the merge, as the place of the number may come from the profile while its
    // format, pool or first number is given on the command line.
    if (!o.numberAt) {
        for (const char *name : {"number-format", "number-pool", "number-first"}) {
            if (parser.isSet(QString::fromLatin1(name)))
                Refuse(QStringLiteral("--%1 goes with --number-at").arg(QString::fromLatin1(name)));
        }
    }
    // A pool made at a number its format cannot write would stop the run at
    // its first board, and then stand in the way of the corrected command.
    if (const NumberFormat format = o.numberFormat.value_or(NumberFormat{});
        o.numberFirst && *o.numberFirst > format.max())
        Refuse(QStringLiteral("--number-first takes a number from 0 to %1 with %2, not '%3'")
                   .arg(format.max())
                   .arg(NumberFormatWord(format))
                   .arg(*o.numberFirst));

    const QStringList images = parser.positionalArguments();
    // A record query leaves here, so the image rules below apply only to runs that flash or check.
    // A stray image is refused rather than ignored, as the user most likely meant an update.
    if (mode & kReadsRecords) {
        if (!images.isEmpty())
            Refuse(QStringLiteral("%1 reads the records: no image").arg(ModeWords(mode)));
        return o;
    }
    if (mode == kList)
        return o; // lists the adapters: no image to check
    if (images.size() > 1)
        Refuse(QStringLiteral("one image at a time"));
    // An image typed on the command line replaces the one the merge took from the profile. Only
    // when neither gives one is the run refused.
    if (!images.isEmpty())
        o.image = images.first();
    else if (!parser.isSet(QStringLiteral("profile")))
        Refuse(QStringLiteral("no image given"));
    return o;
}

} // namespace

ParsedArguments ParseFlashArguments(const QStringList &arguments)
{
    try {
        // Only ArgumentsRefusal is caught; any other exception passes through to the caller.
        return Parse(arguments);
    } catch (const ArgumentsRefusal &refusal) {
        // Names and values as typed reach the terminal: none may drive it.
        ArgumentsRefusal said{Printable(refusal.message), Printable(refusal.hint)};
        // Asked for JSON, a script reads stdout: the refusal is said there too.
        const qsizetype end = arguments.indexOf(QStringLiteral("--"));
        // Looks at the raw words because the refusal may come from a line that never parsed. Words
        // after "--" are file names, so an image called --json does not switch the output.
        said.json = arguments.mid(0, end < 0 ? arguments.size() : end).contains(QStringLiteral("--json"));
        return said;
    }
}

// An invalid QDateTime is the answer for text it cannot read, and callers must test for it. The
// date branch is limited to ten characters for the same reason as in Until.
QDateTime ParseSince(const QString &text)
{
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (day.isValid() && text.size() == 10)
        return day.startOfDay();
    // Past the plain date, a time must be present, set off by T or a space. Without this test the
    // ISO reader could accept a date in some other form and supply a time nobody gave.
    if (!text.contains(u'T') && !text.contains(u' '))
        return {};
    // Without an offset the text is read as local time; fractions of a second are accepted.
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

QString UsageText()
{
    // A parser of its own, filled but never run, so the text does not depend on any arguments.
    QCommandLineParser parser;
    AddOptions(parser);
    // The parser names the program as it was started (a path, often); the
    // usage names it as it is installed.
    QString text = parser.helpText();
    // Replaces the first line of the help up to its line break, which stays, with two usage lines.
    // The second shows that the record queries take no IMAGE.
    text.replace(0, text.indexOf(u'\n'),
                 QStringLiteral("Usage: %1 [options] IMAGE\n       %1 --history|--summary|--report FILE [options]")
                     .arg(kProgram));
    return text
         + QStringLiteral(
               "\nExit status: 0 when the device confirmed the flash (with --all: every device;\n"
               "with --loop: no board failed),\n"
               "1 when it did not (or the image could not be loaded, or no adapter was found),\n"
               "2 when nothing was touched: bad arguments, an image that would run past the end\n"
               "of the address space, an --address that disagrees with the file's own, an image\n"
               "other than the pinned one, several adapters present and none chosen, a records\n"
               "store asked for that cannot be opened,\n"
               "3 when the device confirmed the flash but a record could not be kept (flashed,\n"
               "but not on the record; a failure stays 1).\n"
               "With --history and --summary: 0 when read, 1 when the records cannot be;\n"
               "with --report: 0 when the page is written, 1 when it is not.\n"
               "With --check: the status the run would have before its first board.\n");
}

QString UsageHint()
{
    return QStringLiteral("Try '%1 --help' for more information.").arg(kProgram);
}

// The version comes from the application object's settings, so the program must have set it before
// this is called. The text ends its own line, unlike UsageHint.
QString VersionText()
{
    return QStringLiteral("%1 %2\n").arg(kProgram, QCoreApplication::applicationVersion());
}

} // namespace quillmar
