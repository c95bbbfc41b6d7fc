// quillmar-flash: the window's update for scripts and production lines.
#include "adapterchoice.h"
#include "console.h"
#include "discovery.h"
#include "flashoutputs.h"
#include "image.h"
#include "imagefile.h"
#include "imagepolicy.h"
#include "jsonoutputs.h"
#include "options.h"
#include "startaddress.h"
#include "station.h"
#include "stopsignals.h"
#include "wallclock.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLoggingCategory>

#include <csignal>
#include <cstdio>
#include <exception>
#include <unistd.h>

using namespace quillmar;

namespace {

constexpr int kExitFlashed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int listAdapters(Console &console, bool json)
{
    const QList<AdapterPort> adapters = ListAdapterPorts();
    if (adapters.isEmpty()) {
        console.err(QStringLiteral("no Zerlo adapter found"));
        return kExitFailed;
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
    return kExitFlashed;
}

int runFlash(int argc, char *argv[])
{
    // A reader that goes away (`| head`) must not end an update half-way:
    // writes to it just fail, and the device's verdict decides the exit status.
    std::signal(SIGPIPE, SIG_IGN);
    WallClock clock;
    const StopSignals stop(clock);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillmar-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLMAR_VERSION));

    const ParsedArguments parsed = ParseFlashArguments(app.arguments().mid(1));
    if (const auto *end = std::get_if<ArgumentsEnd>(&parsed)) {
        Console console(false);
        console.out((*end == ArgumentsEnd::Help ? usageText() : versionText()).chopped(1));
        return kExitFlashed;
    }
    if (const auto *refusal = std::get_if<ArgumentsRefusal>(&parsed)) {
        Console console(false);
        console.err(refusal->withUsage ? refusal->message + u'\n' + usageText().chopped(1) : refusal->message);
        return kExitUsage;
    }
    const FlashOptions &options = std::get<FlashOptions>(parsed);
    if (options.verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("quillmar.wire.debug=true"));

    Console console(options.progress == ProgressMode::Auto && !options.quiet && isatty(STDERR_FILENO) == 1);
    if (options.list)
        return listAdapters(console, options.json);

    Image image;
    quint32 startAddress = DefaultStartAddress;
    {
        const std::unique_ptr<FlashOutputs> out = Station::outputsFor(options, console, AdapterPort{});
        // A stop signal calls the load off too: a FIFO or a terminal may keep
        // it waiting.
        const ImageFileLoad load =
            LoadImageFile(image, options.image, options.format, *out, [&clock] { return clock.cancelled(); });
        // A bad record text is a bad input file, like one that cannot be
        // read: exit 1, not the 2 of a bad command line.
        if (load.error) {
            out->complain(load.error->describe(options.image));
            return kExitFailed;
        }
        out->imageLoaded(image);
        // Every load that ends here says why on stderr, even with --quiet.
        if (image.ImageSize == 0 || stop.stoppedBy() != 0) {
            const QString reason = stop.stoppedBy() != 0 ? QStringLiteral("stopped by signal %1").arg(stop.stoppedBy())
                                 : load.raw.reason.isEmpty() ? QStringLiteral("no data")
                                                             : load.raw.reason;
            out->complain(QStringLiteral("cannot load %1: %2").arg(options.image, reason));
            return kExitFailed;
        }
        if (load.lookalike != ImageFormat::Auto)
            out->complain(QStringLiteral("warning: ") + LookalikeWarning(options.image, load.lookalike));
        const auto address = ResolveStartAddress(load.address, options.address, DefaultStartAddress);
        if (const auto *disagreement = std::get_if<QString>(&address)) {
            out->complain(*disagreement);
            return kExitUsage;
        }
        startAddress = std::get<quint32>(address);
    }
    const QString beyond = AddressRangeRefusal(startAddress, image.ImageSize);
    if (!beyond.isEmpty()) {
        console.err(QStringLiteral("quillmar-flash: ") + beyond);
        return kExitUsage;
    }

    const AdapterChoice choice =
        ChooseAdapters(ListAdapterPorts(), {options.port, options.serial, options.all}, ResolvePortPath);
    if (choice.refusal != 0) {
        console.err(choice.message);
        return choice.refusal;
    }
    for (const AdapterPort &a : choice.adapters) {
        const QString warning = ModemManagerWarning(a.portName);
        if (!warning.isEmpty())
            console.err(QStringLiteral("quillmar-flash: ") + warning);
    }

    Station station(image, startAddress, options, console, clock);
    const QList<AttemptReport> reports = station.run(choice.adapters);

    bool allFlashed = true;
    for (const AttemptReport &r : reports) {
        allFlashed = allFlashed && r.outcome == UpdateOutcome::Flashed;
        if (r.outcome == UpdateOutcome::PortUnavailable) {
            const QString cause = ExplainPortFailure(r.port);
            if (!cause.isEmpty())
                console.err(QStringLiteral("quillmar-flash: %1: %2").arg(r.port, cause));
        }
    }
    if (options.all && !options.json && !options.quiet) {
        for (const AttemptReport &r : reports)
            console.out(QStringList{r.port, r.serial.isEmpty() ? QStringLiteral("-") : r.serial,
                                    QString(OutcomeWord(r.outcome))}
                            .join(u'\t'));
    }
    if (stop.stoppedBy() != 0) {
        console.err(QStringLiteral("quillmar-flash: stopped by signal %1; the device is left mid-update")
                        .arg(stop.stoppedBy()));
        return kExitFailed;
    }
    return allFlashed ? kExitFlashed : kExitFailed;
}

} // namespace

int main(int argc, char *argv[])
{
    try {
        return runFlash(argc, argv);
    } catch (const std::exception &e) {
        // Nothing in the tool throws on purpose; a failed allocation or the
        // like still ends with a word and the failure status.
        std::fprintf(stderr, "quillmar-flash: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "quillmar-flash: unexpected error\n");
    }
    return 1;
}
