#pragma once

#include "bootsession.h"
#include "imageformat.h"
#include "numberformat.h"
#include "resulthook.h"
#include "recordsquery.h"
#include "slotcycle.h"
#include "stationprofile.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <variant>

namespace quillmar {

// What starts an update in the automatic loop.
enum class LoopTrigger {
    Boot,  // a board showing up in its boot loader
    Stdin, // a line on stdin, which names the board
};

enum class ProgressMode {
    Auto,  // a progress line on stderr only when a person watches it (a terminal)
    Lines, // one line per whole percent on stderr, terminal or pipe
    None,
};

enum class RecordsQuery {
    None,    // an update (or --list)
    History, // --history: the records, newest first
    Summary, // --summary: counts per day, image and outcome
    Report,  // --report: one HTML page of charts and tables
};

// Everything the command line asks for, checked for form but not yet against
// the adapters present or the image.
struct FlashOptions
{
    // Laid out by size: a command line's options are copied about whole.
    QString image;
    QString port;
    QString serial;
    // A profile's slots (--loop): these adapters alone, under their labels.
    QList<ProfileSlot> stationSlots;
    // The records: where they go or are read (--records, absent: the
    // environment's or the default), and who runs the update.
    std::optional<QString> records;
    QString operatorName; // empty: the login name
    // Reading the records instead of updating: which, filtered how, as what.
    QDateTime since;      // invalid: from the first
    QDateTime until;      // invalid: to the last
    QStringList stations; // empty: every station's
    SummaryGrouping by = kDefaultGrouping;
    QString reportPath;  // --report: the page written
    QString board;       // board id, exactly, or "#N": the board's number in its run
    QString logId;       // --log: one record's log, by its id or the id's beginning
    QString imageFilter; // a file, a CRC or a path (RecordsImageFilter)
    LineTiming timing;
    std::chrono::milliseconds gap = LoopSettings::kDefaultGap;
    std::optional<quint32> address; // absent: the image file's own, or the default
    std::optional<int> count;       // boards after which the loop ends
    // Each board's serial number in its flash: where, how, from which pool
    // (empty: the image file's name) and, for a new pool, from which number.
    std::optional<quint32> numberAt;
    std::optional<NumberFormat> numberFormat; // absent: u32le
    QString numberPool;
    std::optional<quint64> numberFirst;
    // The result hook: the program and its arguments (a profile's
    // "on_result"; --on-result gives the program alone), run after each
    // board's final result for at most onResultTimeout.
    QStringList onResult;
    std::chrono::milliseconds onResultTimeout = HookSettings::kDefaultTimeout;
    std::optional<quint64> serialNumber; // --number: the records of this board
    std::optional<Language> language;    // absent: QUILLMAR_LANGUAGE, else the locale's
    std::optional<QString> pinSha256;    // lower-case hex: the one image this run may flash
    int retries = 0;
    int limit = -1; // --limit: the newest this many; -1 all
    ProgressMode progress = ProgressMode::Auto;
    // A record text flashed as its bytes would be confirmed by the device all
    // the same, so the text is converted unless --format bin is asked for.
    ImageFormat format = ImageFormat::Auto;
    LoopTrigger trigger = LoopTrigger::Boot;
    RecordsQuery query = RecordsQuery::None;
    bool all = false;
    bool list = false;
    bool json = false;
    int verbose = 0; // -v: the frames; -vv: the port's reads and writes as well
    bool quiet = false;
    bool loop = false; // the automatic loop: board after board on every slot until stopped
    bool noRecords = false;
    bool csv = false;
    bool check = false; // --check: plan the run, print it, send nothing
    // What the records call this station (a profile's "station"); empty: the host name.
    QString stationName;
    bool localTime = false; // --local-time: days and hours on this machine's clock
};

// What the arguments come to when they do not describe an update.
enum class ArgumentsEnd {
    Help,    // print usageText() on stdout, exit 0
    Version, // print versionText() on stdout, exit 0
};

// Arguments refused: the line for stderr (without the program name), and
// for a mistyped option the one it most likely was ("Did you mean
// --address?"), a line of its own; with --json among the arguments, also a
// `refused` event on stdout.
struct ArgumentsRefusal
{
    QString message;
    QString hint;
    bool json = false; // --json was among the arguments
};

using ParsedArguments = std::variant<FlashOptions, ArgumentsEnd, ArgumentsRefusal>;

// Reads the arguments (without the program name). Never exits.
ParsedArguments ParseFlashArguments(const QStringList &arguments);

// --since: a local date (YYYY-MM-DD, from its midnight) or an ISO 8601 time
// (local unless it names its offset or Z). Invalid when it is neither.
QDateTime ParseSince(const QString &text);

QString UsageText();
// What follows a refusal on stderr, instead of the whole usage.
QString UsageHint();
QString VersionText();

} // namespace quillmar
