// quillmar-flash: the window's update for scripts and production lines.
#include "adapterchoice.h"
#include "argumentpath.h"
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
#include "recordedslot.h"
#include "recordschoice.h"
#include "recordsreport.h"
#include "recordswording.h"
#include "recordswriter.h"
#include "runplan.h"
#include "runend.h"
#include "serialportopener.h"
#include "slotcycle.h"
#include "stationloop.h"
#include "stationprofile.h"
#include "stdinlines.h"
#include "startaddress.h"
#include "station.h"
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
    for (const AdapterPort &a : adapters) {
        if (json)
            console.out(QString::fromUtf8(
                JsonOutputs::line(QStringLiteral("adapter"), {{QStringLiteral("port"), a.portName},
                                                              {QStringLiteral("device"), a.systemLocation},
                                                              {QStringLiteral("by_id"), a.byIdPath},
                                                              {QStringLiteral("serial"), a.serialNumber},
                                                              {QStringLiteral("description"), a.description}})));
        else
            console.out(AdapterLine(a));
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
        out.complain(load.error->describe(options.image));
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
                                         .stationName = {}},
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
        const ProfileSlot &first = wanted.named.first();
        return wanted.named.size() == 1
                 ? ChooseAdapters(ListAdapterPorts(), {first.port, first.serial, false}, ResolvePortPath).adapters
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

// What stderr and stdout say after the updates, and the exit status.
ExitStatus Report(const QList<AttemptReport> &reports, const FlashOptions &options, const StopSignals &stop,
                  Console &console)
{
    for (const AttemptReport &r : reports) {
        if (r.outcome == UpdateOutcome::PortUnavailable) {
            if (const auto problem = DiagnosePort(r.port))
                console.complain(PortProblemText(*problem));
        }
    }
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
ExitStatus RunLoop(const RunPlan &plan, const FlashOptions &options, RecordsWriter *writer, StopSignals &stop,
                   Console &console, FlashOutputs &out)
{
    const auto chosen = Choose(plan.choice, true, console, out);
    if (const auto *status = std::get_if<ExitStatus>(&chosen))
        return *status;
    SerialPortOpener ports;
    LoopWatch watch(!std::get<QList<AdapterPort>>(chosen).isEmpty(),
                    [&console](const QString &line) { console.complain(line); });
    const LoopSettings settings = plan.loop(); // the loop keeps a reference
    StationLoop loop(
        settings, options.count,
        [&](const QString &slot) -> std::unique_ptr<SlotEvents> {
            auto events = std::make_unique<LoopOutputs>(options, console, slot, &watch);
            if (!writer)
                return events;
            return std::make_unique<RecordedEvents>(std::move(events), *writer, plan.baseOf(slot));
        },
        ports);
    watch.setStopTaking([&loop] { loop.stopTaking(); });
    stop.divert([&loop, writer](int nth) {
        if (writer)
            writer->hurry();
        if (nth == 1)
            loop.stopTaking();
        else
            loop.cancel();
    });
    std::optional<StdinLines> lines;
    if (plan.triggered)
        lines.emplace(
            [&loop, &watch](const QString &line) {
                watch.lineRead();
                loop.trigger(line.trimmed());
            },
            [&loop, &watch] {
                loop.triggersEnded();
                watch.inputEnded();
            },
            [&console](const QString &why) { console.complain(why); });
    const QList<SlotTally> tallies = loop.run(plan.choice);
    lines.reset();
    // Signals from here on find nothing left to stop but the records' writing.
    stop.divert([writer](int) {
        if (writer)
            writer->hurry();
    });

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

// The records' writer, open; none without records. A store that cannot be
// opened at all is said on stderr; the caller refuses the update when the
// store was asked for, and goes on without records when it was the default.
// A stop signal from here on cuts the writer's waits short as well.
std::unique_ptr<RecordsWriter> OpenRecords(const RecordsChoice &kept, StopSignals &stop, WallClock &clock,
                                           Console &console)
{
    if (kept.location.kind == RecordsLocation::Kind::None)
        return nullptr;
    auto writer = std::make_unique<RecordsWriter>(
        RecordsWriter::Settings{kept.location, {}, [&console](const QString &notice) { console.complain(notice); }});
    stop.divert([&clock, w = writer.get()](int) {
        clock.cancel();
        w->hurry();
    });
    QString error;
    if (writer->waitOpened(&error))
        return writer;
    stop.divert({});
    const QString where = kept.location.displayText();
    const QString why = kept.location.redacted(error);
    if (kept.asked)
        console.complain(RecordsRefusal(where, why, QStringLiteral("--no-records updates without them")));
    else
        console.complain(RecordsWarning(where, why));
    return nullptr;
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
ExitStatus UpdateOnce(const RunPlan &plan, const FlashOptions &options, RecordsWriter *writer, WallClock &clock,
                      const StopSignals &stop, Console &console, FlashOutputs &out)
{
    const auto chosen = Choose(plan.choice, false, console, out);
    if (const auto *status = std::get_if<ExitStatus>(&chosen))
        return *status;
    const QList<AdapterPort> &adapters = std::get<QList<AdapterPort>>(chosen);
    SerialPortOpener ports;
    Station station(
        *plan.image, plan.startAddress, plan.station,
        [&](const AdapterPort &adapter) -> std::unique_ptr<SlotOutputs> {
            std::unique_ptr<FlashOutputs> slot = MakeFlashOutputs(options, console, adapter);
            if (!writer)
                return slot;
            FlashRecord record = plan.base;
            for (qsizetype i = 0; i < adapters.size(); ++i) {
                if (adapters[i].portName == adapter.portName)
                    record.boardNumber = int(i) + 1;
            }
            record.adapterSerial = adapter.serialNumber;
            if (!adapter.portName.isEmpty()) {
                record.port = adapter.portName;
                const QString link = ByPathLinkOf(adapter.portName);
                record.slot = link.isEmpty() ? adapter.portName : link;
            }
            return std::make_unique<RecordedSlot>(std::move(slot), *writer, record);
        },
        clock, ports);
    return Report(station.run(adapters), options, stop, console);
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
    if (options.verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("quillmar.wire.debug=true"));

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
    const std::unique_ptr<RecordsWriter> writer = OpenRecords(kept, stop, clock, console);
    if (kept.asked && !writer)
        return ExitStatus::Usage;
    const SignalsBack signalsBack{stop};
    // The exit status of a run that updated: its records written first (for
    // a bounded time), since one not kept turns a 0 into a 3.
    const auto recorded = [&](ExitStatus status) {
        if (!writer)
            return status;
        writer->finish();
        const RunEnd end = EndOfRecords(status, writer->notKept(), kept.location.displayText());
        if (!end.stopLine.isEmpty())
            console.complain(end.stopLine);
        return end.status;
    };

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
    const RunPlan &plan = std::get<RunPlan>(planned);
    // The pool is ready before any board is taken: a first number for a pool
    // that exists is a bad command line, a store that cannot be reached ends
    // the run before it touches a board.
    if (plan.numbering) {
        if (const auto refusal = PreparePool(*plan.numbering, plan.numberFirst)) {
            out->complain(refusal->text);
            return EndBeforeUpdate(*out, UpdateOutcome::NoImage,
                                   refusal->badArguments ? ExitStatus::Usage : ExitStatus::Failed);
        }
    }
    if (options.loop)
        return recorded(RunLoop(plan, options, writer.get(), stop, console, *out));
    return recorded(UpdateOnce(plan, options, writer.get(), clock, stop, console, *out));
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
