// quillmar-flash: the window's update for scripts and production lines.
#include "adapterchoice.h"
#include "argumentpath.h"
#include "boardnumbers.h"
#include "checkreport.h"
#include "console.h"
#include "discovery.h"
#include "exitstatus.h"
#include "flashoutputs.h"
#include "image.h"
#include "imagefile.h"
#include "imagepolicy.h"
#include "jsonoutputs.h"
#include "language.h"
#include "loopoutputs.h"
#include "loopwatch.h"
#include "makeflashoutputs.h"
#include "modemmanagercheck.h"
#include "options.h"
#include "portdiagnosis.h"
#include "portpath.h"
#include "portwording.h"
#include "printable.h"
#include "recordschoice.h"
#include "recordsstore.h"
#include "recordsreport.h"
#include "recordswording.h"
#include "resulthook.h"
#include "runplan.h"
#include "runend.h"
#include "slotcycle.h"
#include "stationprofile.h"
#include "stationsession.h"
#include "stdinlines.h"
#include "startaddress.h"
#include "stopsignals.h"
#include "wallclock.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLoggingCategory>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <unistd.h>
#include <variant>

using namespace quillmar;

namespace {

ExitStatus ListAdapters(Console &console, bool json)
{
    const QList<AdapterPort> adapters = ListAdapterPorts();
    if (adapters.isEmpty()) {
        console.complain(QStringLiteral("no Zerlo adapter found"));
        return ExitStatus::Failed;
    }
    // A person reading it gets the columns named; a script cutting fields
    // gets none, and the by-path link last, after the fields it knew.
    if (!json && isatty(STDOUT_FILENO) == 1)
        console.out(AdapterListHeader());
    for (const AdapterPort &a : adapters) {
        const QString byPath = ByPathLinkOf(a.portName);
        if (json)
            console.out(QString::fromUtf8(
                JsonOutputs::line(QStringLiteral("adapter"), {{QStringLiteral("port"), a.portName},
                                                              {QStringLiteral("device"), a.systemLocation},
                                                              {QStringLiteral("by_id"), a.byIdPath},
                                                              {QStringLiteral("serial"), a.serialNumber},
                                                              {QStringLiteral("description"), a.description},
                                                              {QStringLiteral("by_path"), byPath}})));
        else
            console.out(AdapterListLine(a, byPath));
    }
    return ExitStatus::Flashed;
}

// Hands the stop signals back to the clock as it goes: a handler that speaks
// to the records' writer must not outlive it, so this is made after it.
class SignalsBack
{
public:
    explicit SignalsBack(StopSignals &stop) : m_stop(stop) {}
    SignalsBack(const SignalsBack &) = delete;
    SignalsBack &operator=(const SignalsBack &) = delete;
    ~SignalsBack() { m_stop.divert({}); }

private:
    StopSignals &m_stop;
};

// A run that ends before any update: its one result, and the status.
ExitStatus EndBeforeUpdate(FlashOutputs &out, UpdateOutcome outcome, ExitStatus status)
{
    out.attemptEnded({{}, {}, outcome, 1, 0, {}}, false);
    return status;
}

// A stop that came before any update (while the records' store or the
// pool kept the run waiting): said as what it is, and nothing is touched.
std::optional<ExitStatus> StoppedBeforeUpdate(const StopSignals &stop, FlashOutputs &out)
{
    if (stop.stoppedBy() == 0)
        return std::nullopt;
    out.complain(QStringLiteral("stopped by signal %1 before any update").arg(stop.stoppedBy()));
    return EndBeforeUpdate(out, UpdateOutcome::Cancelled, ExitStatus::Failed);
}

// Loads the image as the options ask. Returns it, or how the run ends.
std::variant<LoadedImage, ExitStatus> Load(const FlashOptions &options, const QString &path, const WallClock &clock,
                                           const StopSignals &stop, FlashOutputs &out)
{
    auto image = std::make_shared<Image>();
    // A stop signal calls the load off too: a FIFO or a terminal may keep it
    // waiting.
    const ImageFileLoad load = LoadImageFile(*image, path, options.format, out, [&clock] { return clock.cancelled(); });
    // A bad record text is a bad input file, like one that cannot be
    // read: exit 1, not the 2 of a bad command line.
    if (load.error) {
        out.complain(load.error->describe(Printable(options.image)));
        return EndBeforeUpdate(out, UpdateOutcome::NoImage, ExitStatus::Failed);
    }
    out.imageLoaded(*image);
    // Every load that ends here says why on stderr, even with --quiet.
    if (image->ImageSize == 0 || stop.stoppedBy() != 0) {
        const QString reason = stop.stoppedBy() != 0     ? QStringLiteral("stopped by signal %1").arg(stop.stoppedBy())
                             : load.raw.reason.isEmpty() ? QStringLiteral("no data")
                                                         : load.raw.reason;
        out.complain(QStringLiteral("cannot load %1: %2").arg(Printable(options.image), reason));
        return EndBeforeUpdate(out, UpdateOutcome::NoImage, ExitStatus::Failed);
    }
    if (load.lookalike != ImageFormat::Auto)
        out.complain(QStringLiteral("warning: ") + LookalikeWarning(options.image, load.lookalike));
    if (!load.warning.isEmpty())
        out.complain(QStringLiteral("warning: %1: %2").arg(Printable(options.image), load.warning));
    return LoadedImage{.image = image, .path = path, .format = load.format, .ownAddress = load.address};
}

std::optional<NumberingAsk> NumberingOf(const FlashOptions &options)
{
    if (!options.numberAt)
        return std::nullopt;
    return NumberingAsk{.place = NumberPlace{*options.numberAt, options.numberFormat.value_or(NumberFormat{})},
                        .pool = options.numberPool,
                        .first = options.numberFirst};
}

std::optional<HookSettings> HookOf(const FlashOptions &options)
{
    if (options.onResult.isEmpty())
        return std::nullopt;
    return HookSettings{.argv = options.onResult, .timeout = options.onResultTimeout, .imageSha256 = {}};
}

// The run as the options ask for it, or how it ends: an address refused is a
// bad command line.
std::variant<RunPlan, ExitStatus> Plan(LoadedImage image, const FlashOptions &options, const QString &port,
                                       const RecordsChoice &records, FlashOutputs &out)
{
    const auto plan = MakeRunPlan(RunAsk{.image = std::move(image),
                                         .address = options.address,
                                         .addressName = QStringLiteral("--address"),
                                         .station = StationSettings{options.timing, options.retries},
                                         .gap = options.gap,
                                         .triggered = options.trigger == LoopTrigger::Stdin,
                                         .choice = SlotChoice{port, options.serial, options.all, options.stationSlots},
                                         .operatorName = options.operatorName,
                                         .numbering = NumberingOf(options),
                                         .pinnedSha256 = options.pinSha256,
                                         .hook = HookOf(options),
                                         .stationName = options.stationName},
                                  records);
    if (const auto *refusal = std::get_if<RunRefusal>(&plan)) {
        out.complain(refusal->text);
        return EndBeforeUpdate(out, refusal->outcome, ExitStatus::Usage);
    }
    return std::get<RunPlan>(plan);
}

// The adapters the update goes to (none: the update searches), or how the run
// ends when the choice is refused. For the loop the adapters present are a
// start: more may come, so only a choice that cannot be right however they
// come is refused (several present and none chosen, a serial number two share).
std::variant<QList<AdapterPort>, ExitStatus> Choose(const SlotChoice &wanted, bool loop, Console &console,
                                                    FlashOutputs &out)
{
    // A profile's slots are the loop's to find, there or not, and any other
    // adapter is no business of this run: nothing to refuse. The adapter of
    // a slot there already is told, as for one chosen here.
    if (!wanted.named.isEmpty()) {
        const QList<AdapterPort> present = ListAdapterPorts();
        // Two slots on one adapter: the second would never get a board.
        if (const QString shared = SlotsSharingAnAdapter(wanted.named, present, ResolvePortPath); !shared.isEmpty()) {
            console.complain(shared);
            return EndBeforeUpdate(out, UpdateOutcome::NoAdapter, ExitStatus::Usage);
        }
        const ProfileSlot &first = wanted.named.first();
        return wanted.named.size() == 1
                 ? ChooseAdapters(present, {first.port, first.serial, false}, ResolvePortPath).adapters
                 : QList<AdapterPort>();
    }
    const AdapterChoice choice =
        ChooseAdapters(ListAdapterPorts(), {wanted.port, wanted.serial, wanted.all}, ResolvePortPath);
    if (choice.refusal && (!loop || *choice.refusal == ExitStatus::Usage)) {
        console.complain(choice.message);
        return EndBeforeUpdate(out, UpdateOutcome::NoAdapter, *choice.refusal);
    }
    for (const AdapterPort &a : choice.adapters) {
        if (const auto problem = CheckModemManager(a.portName))
            console.complain(PortProblemText(*problem));
    }
    return choice.adapters;
}

// The slots the run would update, each with its adapter there or not: a
// profile's, the one adapter chosen, else every adapter present.
QList<SlotPresence> SlotsPresent(const SlotChoice &choice)
{
    const QList<AdapterPort> present = ListAdapterPorts();
    const auto presence = [&present](const QString &name, const AdapterRequest &request) {
        SlotPresence slot{.name = name, .port = {}, .serial = {}, .present = false};
        // A port taken as it is (no adapter of ours) is not one present.
        for (const AdapterPort &a : ChooseAdapters(present, request, ResolvePortPath).adapters) {
            if (std::any_of(present.begin(), present.end(),
                            [&a](const AdapterPort &p) { return p.portName == a.portName; }))
                slot = {.name = name, .port = a.portName, .serial = a.serialNumber, .present = true};
        }
        return slot;
    };
    QList<SlotPresence> found;
    for (const ProfileSlot &named : choice.named)
        found << presence(!named.label.isEmpty()  ? named.label
                          : !named.port.isEmpty() ? named.port
                                                  : named.serial,
                          {named.port, named.serial, false});
    if (!choice.named.isEmpty())
        return found;
    if (!choice.port.isEmpty() || !choice.serial.isEmpty())
        return {presence(choice.port.isEmpty() ? choice.serial : choice.port, {choice.port, choice.serial, false})};
    for (const AdapterPort &a : present)
        found << SlotPresence{.name = a.portName, .port = a.portName, .serial = a.serialNumber, .present = true};
    return found;
}

// --check: what the run would flash and where, with nothing sent and nothing
// kept; the numbers' pool is looked at, never made.
ExitStatus Check(const RunPlan &plan, const LoadedImage &loaded, const FlashOptions &options, Console &console,
                 FlashOutputs &out)
{
    if (plan.numbering) {
        if (const auto refusal = CheckPool(*plan.numbering, plan.numberFirst)) {
            out.complain(refusal->text);
            return EndBeforeUpdate(out, UpdateOutcome::NoImage,
                                   refusal->badArguments ? ExitStatus::Usage : ExitStatus::Failed);
        }
    }
    const CheckFacts facts{.path = options.image,
                           .format = loaded.format,
                           .start = plan.startAddress,
                           .bytes = plan.image->ImageSize,
                           .crc = plan.image->ImageCrc,
                           .sha256 = plan.base.imageSha256,
                           .pinned = options.pinSha256.has_value(),
                           .numbers = plan.numbering ? std::optional(plan.numbering->place) : std::nullopt,
                           .pool = plan.numbering ? plan.numbering->pool : QString(),
                           .profile = !plan.choice.named.isEmpty(),
                           .slotList = SlotsPresent(plan.choice)};
    if (!options.quiet) {
        if (options.json)
            console.out(QString::fromUtf8(JsonOutputs::line(QStringLiteral("check"), CheckFields(facts))));
        else
            for (const QString &line : CheckLines(facts))
                console.out(line);
    }
    for (const LogMessage &line : OutcomeLog(UpdateOutcome::Checked))
        out.LogLine(line);
    return EndBeforeUpdate(out, UpdateOutcome::Checked, ExitStatus::Flashed);
}

// The records as --check finds them, with no record written: a file asked
// for that cannot be opened refuses the run, as OpenRecords does; a server
// out of reach would only spool.
std::optional<ExitStatus> CheckRecords(const RecordsChoice &kept, Console &console)
{
    if (kept.location.kind != RecordsLocation::Kind::Sqlite)
        return std::nullopt;
    RecordsStore store;
    QString error;
    if (store.open(kept.location, &error))
        return std::nullopt;
    const QString where = kept.location.displayText();
    const QString why = kept.location.redacted(error);
    if (!kept.asked) {
        console.complain(RecordsWarning(where, why));
        return std::nullopt;
    }
    console.complain(RecordsRefusal(where, why, QStringLiteral("--no-records updates without them")));
    return ExitStatus::Usage;
}

// What stderr and stdout say after the updates, and the exit status.
ExitStatus Report(const QList<AttemptReport> &reports, const FlashOptions &options, const StopSignals &stop,
                  Console &console)
{
    // Each update's verdict line said its port's problem already.
    if (options.all && !options.json && !options.quiet) {
        for (const QString &line : SummaryLines(reports))
            console.out(line);
    }
    const RunEnd end = EndOfRun(reports, stop.stoppedBy());
    if (!end.stopLine.isEmpty())
        console.complain(end.stopLine);
    return end.status;
}

// The automatic loop: board after board on every slot until stopped, then
// the summary.
ExitStatus RunLoop(StationSession &session, const FlashOptions &options, StopSignals &stop, Console &console,
                   FlashOutputs &out)
{
    const RunPlan &plan = session.plan();
    const auto chosen = Choose(plan.choice, true, console, out);
    if (const auto *status = std::get_if<ExitStatus>(&chosen))
        return *status;
    LoopWatch watch(!std::get<QList<AdapterPort>>(chosen).isEmpty(),
                    [&console](const QString &line) { console.complain(line); });
    watch.setStopTaking([&session] { session.stopTaking(); });
    stop.divert([&session](int nth) {
        session.hurry();
        if (nth == 1)
            session.stopTaking();
        else
            session.cancel();
    });
    std::optional<StdinLines> lines;
    if (plan.triggered)
        lines.emplace(
            [&session, &watch](const QString &line) {
                watch.lineRead();
                session.trigger(line.trimmed());
            },
            [&session, &watch] {
                session.triggersEnded();
                watch.inputEnded();
            },
            [&console](const QString &why) { console.complain(why); });
    const QList<SlotTally> tallies = session.runLoop([&](const QString &slot) -> std::unique_ptr<SlotEvents> {
        auto shown = std::make_unique<LoopOutputs>(options, console, slot, &watch);
        shown->setStartAddress(plan.startAddress);
        return shown;
    });
    lines.reset();
    // Signals from here on find nothing left to stop but the records' writing.
    stop.divert([&session](int) { session.hurry(); });

    if (options.json && !options.quiet) {
        for (const SlotTally &t : tallies)
            console.out(QString::fromUtf8(
                JsonOutputs::line(QStringLiteral("summary"), {{QStringLiteral("slot"), t.slot},
                                                              {QStringLiteral("passed"), t.passed},
                                                              {QStringLiteral("failed"), t.failed}})));
    } else if (!options.quiet) {
        for (const QString &line : LoopSummaryLines(tallies))
            console.out(line);
    }
    // A second signal that found no update running called nothing off.
    const RunEnd end =
        EndOfLoop(tallies, stop.stoppedBy(), watch.calledOff() ? stop.count() : std::min(stop.count(), 1));
    if (!end.stopLine.isEmpty() && !options.quiet)
        console.complain(end.stopLine);
    return end.status;
}

// Help, the version or a refused command line end the run here: a refusal
// says its reason and where to read more (the whole usage would bury the one
// line that says what is wrong).
std::optional<ExitStatus> EndOfArguments(const ParsedArguments &parsed)
{
    Console console(false);
    if (const auto *end = std::get_if<ArgumentsEnd>(&parsed)) {
        console.out((*end == ArgumentsEnd::Help ? UsageText() : VersionText()).chopped(1));
        return ExitStatus::Flashed;
    }
    if (const auto *refusal = std::get_if<ArgumentsRefusal>(&parsed)) {
        if (refusal->json)
            console.out(QString::fromUtf8(
                JsonOutputs::line(QStringLiteral("refused"), {{QStringLiteral("message"), refusal->message}})));
        console.complain(refusal->message);
        if (!refusal->hint.isEmpty())
            console.err(refusal->hint);
        console.err(UsageHint());
        return ExitStatus::Usage;
    }
    return std::nullopt;
}

// --history and --summary.
ExitStatus ReadRecords(const FlashOptions &options, const RecordsLocation &location, StopSignals &stop,
                       Console &console)
{
    if (location.kind == RecordsLocation::Kind::None) {
        console.complain(QStringLiteral("QUILLMAR_RECORDS=none leaves nothing to read"));
        return ExitStatus::Usage;
    }
    // Reading holds no port and leaves nothing half-done (each record a
    // spool sends on is one statement): a stop signal ends it at once,
    // whatever the store keeps it waiting for.
    stop.divert([&stop](int) {
        const QByteArray line = QStringLiteral("quillmar-flash: stopped by signal %1\n").arg(stop.stoppedBy()).toUtf8();
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.constData(), size_t(line.size()));
        std::_Exit(int(ExitStatus::Failed));
    });
    const ExitStatus read = PrintRecords(options, location, console);
    stop.divert({});
    return read;
}

// One update on each adapter chosen, at once.
ExitStatus UpdateOnce(StationSession &session, const FlashOptions &options, WallClock &clock, const StopSignals &stop,
                      Console &console, FlashOutputs &out)
{
    const auto chosen = Choose(session.plan().choice, false, console, out);
    if (const auto *status = std::get_if<ExitStatus>(&chosen))
        return *status;
    const QList<AttemptReport> reports = session.runOnce(
        std::get<QList<AdapterPort>>(chosen),
        [&](const AdapterPort &adapter) {
            std::unique_ptr<FlashOutputs> shown = MakeFlashOutputs(options, console, adapter);
            shown->setStartAddress(session.plan().startAddress);
            return shown;
        },
        clock);
    return Report(reports, options, stop, console);
}

// The records, and the pool before any board is taken: a store asked for
// that cannot be opened, or a first number for a pool that exists, is a bad
// command line; a pool's store that cannot be reached ends the run before it
// touches a board. Nothing when the run may go on.
std::optional<ExitStatus> Opened(StationSession &session, const StopSignals &stop, Console &console, FlashOutputs &out)
{
    const SessionOpened opened = session.openAndWait();
    // A stop signal during the open is the run's end, whatever the open came
    // to with its waits cut short: no board has been touched.
    if (const auto status = StoppedBeforeUpdate(stop, out))
        return *status;
    if (!opened.warning.isEmpty())
        console.complain(opened.warning);
    if (opened.ofRecords) {
        console.complain(opened.refusal);
        return ExitStatus::Usage;
    }
    // Not ready for anything but the records: the boards cannot be numbered.
    if (!opened.ready) {
        out.complain(opened.refusal);
        if (opened.badArguments)
            return EndBeforeUpdate(out, UpdateOutcome::NumbersUnavailable, ExitStatus::Usage);
        out.LogLine(OutcomeLog(UpdateOutcome::NumbersUnavailable).constFirst());
        return EndBeforeUpdate(out, UpdateOutcome::NumbersUnavailable, ExitStatus::Failed);
    }
    return std::nullopt;
}

ExitStatus Flash(int argc, char *argv[])
{
    // A reader that goes away (`| head`) must not end an update half-way:
    // writes to it just fail, and the device's verdict decides the exit status.
    std::signal(SIGPIPE, SIG_IGN);
    WallClock clock;
    StopSignals stop(clock);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillmar-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLMAR_VERSION));

    const ParsedArguments parsed = ParseFlashArguments(app.arguments().mid(1));
    if (const auto status = EndOfArguments(parsed))
        return *status;
    const FlashOptions &options = std::get<FlashOptions>(parsed);
    HideRecordsPassword(argc, argv);
    SpeakLanguage(ChooseLanguage(options.language, ProcessEnvironment()));
    if (options.verbose > 0)
        QLoggingCategory::setFilterRules(options.verbose > 1 ? QStringLiteral("quillmar.wire.debug=true\n"
                                                                              "quillmar.raw.debug=true")
                                                             : QStringLiteral("quillmar.wire.debug=true"));

    Console console(options.progress == ProgressMode::Auto && !options.quiet && isatty(STDERR_FILENO) == 1);
    if (options.list)
        return ListAdapters(console, options.json);

    const auto records = ChooseRecords(options, qEnvironmentVariableIsSet("QUILLMAR_RECORDS")
                                                    ? std::optional(qEnvironmentVariable("QUILLMAR_RECORDS"))
                                                    : std::nullopt);
    if (const auto *why = std::get_if<QString>(&records)) {
        console.complain(*why);
        return ExitStatus::Usage;
    }
    const RecordsChoice &kept = std::get<RecordsChoice>(records);
    if (!kept.location.password.isEmpty())
        console.complain(RecordsPasswordWarning());
    if (options.query != RecordsQuery::None)
        return ReadRecords(options, kept.location, stop, console);
    // Names as the bytes given, not as Qt decoded them.
    const QByteArrayList raw(argv + 1, argv + argc);
    const ArgumentPath imagePath(options.image, raw);
    const ArgumentPath portPath(options.port, raw);

    const std::unique_ptr<FlashOutputs> out = MakeFlashOutputs(options, console, AdapterPort{});
    const auto loaded = Load(options, imagePath.path(), clock, stop, *out);
    if (const auto *status = std::get_if<ExitStatus>(&loaded))
        return *status;
    const auto planned = Plan(std::get<LoadedImage>(loaded), options, portPath.path(), kept, *out);
    if (const auto *status = std::get_if<ExitStatus>(&planned))
        return *status;
    if (options.check) {
        if (const auto refused = CheckRecords(kept, console))
            return *refused;
        return Check(std::get<RunPlan>(planned), std::get<LoadedImage>(loaded), options, console, *out);
    }

    StationSession session(
        StationSession::Settings{.plan = std::get<RunPlan>(planned),
                                 .count = options.count,
                                 .notice = [&console](const QString &notice) { console.complain(notice); },
                                 .withoutRecords = QStringLiteral("--no-records updates without them")});
    // A handler that speaks to the records' writer must not outlive it.
    const SignalsBack signalsBack{stop};
    // A stop signal from here on cuts the records' waits short as well.
    stop.divert([&clock, &session](int) {
        clock.cancel();
        session.hurry();
    });
    if (const auto status = Opened(session, stop, console, *out))
        return *status;
    // The exit status of a run that updated: its records written first (for
    // a bounded time), since one not kept turns a 0 into a 3.
    const auto recorded = [&](ExitStatus status) {
        if (!session.keepsRecords())
            return status;
        const RunEnd end = EndOfRecords(status, session.finishRecords(), kept.location.displayText());
        if (!end.stopLine.isEmpty())
            console.complain(end.stopLine);
        return end.status;
    };
    if (options.loop)
        return recorded(RunLoop(session, options, stop, console, *out));
    return recorded(UpdateOnce(session, options, clock, stop, console, *out));
}

} // namespace

int main(int argc, char *argv[])
{
    try {
        return int(Flash(argc, argv));
    } catch (const std::exception &e) {
        // Nothing in the tool throws on purpose; a failed allocation or the
        // like still ends with a word and the failure status.
        Console(false).complain(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        Console(false).complain(QStringLiteral("unexpected error"));
    }
    return int(ExitStatus::Failed);
}
