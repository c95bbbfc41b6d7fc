#include "station.h"

#include "console.h"
#include "jsonoutputs.h"
#include "textoutputs.h"
#include "worker.h"

#include <chrono>
#include <thread>

namespace quillmar {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

Station::Station(const Image &image, quint32 startAddress, const FlashOptions &options, Console &console,
                 Clock &clock)
    : m_image(image), m_startAddress(startAddress), m_options(options), m_console(console), m_clock(clock)
{
}

std::unique_ptr<FlashOutputs> Station::outputsFor(const AdapterPort &adapter) const
{
    const bool prefixed = m_options.all && !adapter.portName.isEmpty();
    if (m_options.json)
        return std::make_unique<JsonOutputs>(m_console, adapter.portName, adapter.serialNumber, prefixed,
                                             m_options.progress, m_options.quiet);
    return std::make_unique<TextOutputs>(m_console, adapter.portName, adapter.serialNumber, prefixed,
                                         m_options.progress, m_options.quiet);
}

QList<AttemptReport> Station::run(const QList<AdapterPort> &adapters)
{
    const QList<AdapterPort> targets = adapters.isEmpty() ? QList<AdapterPort>{AdapterPort{}} : adapters;
    QList<AttemptReport> reports(targets.size());
    std::vector<std::thread> threads;
    threads.reserve(size_t(targets.size()));
    for (qsizetype i = 0; i < targets.size(); ++i) {
        threads.emplace_back([this, &targets, &reports, i] {
            const std::unique_ptr<FlashOutputs> out = outputsFor(targets[i]);
            reports[i] = update(targets[i], *out);
        });
    }
    for (std::thread &t : threads)
        t.join();
    return reports;
}

AttemptReport Station::update(const AdapterPort &adapter, FlashOutputs &out)
{
    AttemptReport last{adapter.portName, adapter.serialNumber, UpdateOutcome::NoAdapter, 0, 0};
    auto attemptStart = std::chrono::steady_clock::now();
    bool lastReported = false;
    StatusBytes status;
    const UpdateJob job{m_image, m_startAddress, 0, adapter.portName, m_options.timing, m_options.retries,
                        [&](int attempt, UpdateOutcome outcome, bool retrying) {
                            last.outcome = outcome;
                            last.attempt = attempt;
                            last.seconds = secondsSince(attemptStart);
                            lastReported = true;
                            out.attemptEnded(last, retrying);
                            attemptStart = std::chrono::steady_clock::now();
                        }};
    QString portName = adapter.portName;
    const UpdateOutcome outcome = ExecuteUpdate(job, out, m_clock, status, portName);
    if (!lastReported || outcome != last.outcome) {
        // Ended before an attempt could (no adapter, port unavailable) or in
        // the middle of one (stopped): that attempt is reported here.
        last.port = portName;
        last.outcome = outcome;
        last.attempt += 1;
        last.seconds = secondsSince(attemptStart);
        out.attemptEnded(last, false);
    }
    return last;
}

} // namespace quillmar
