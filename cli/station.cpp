/*
 * Runs one update per adapter in parallel and collects how each ended. run() starts a thread per
 * target and blocks until all have finished; each thread makes its own outputs and calls update(),
 * which turns the attempts reported by ExecuteUpdate into one final report. The image, options,
 * console and clock are held by reference, so they must outlive the Station.
 */
#include "station.h"

#include "makeflashoutputs.h"
#include "worker.h"

#include <QThread>

#include <chrono>
#include <memory>
#include <vector>

namespace quillmar {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

Station::Station(const Image &image, quint32 startAddress, const FlashOptions &options, Console &console, Clock &clock)
    : m_image(image), m_startAddress(startAddress), m_options(options), m_console(console), m_clock(clock)
{
}

std::unique_ptr<FlashOutputs> Station::outputsFor(const FlashOptions &options, Console &console,
                                                  const AdapterPort &adapter)
{
    return MakeFlashOutputs(options, console, adapter);
}

QList<AttemptReport> Station::run(const QList<AdapterPort> &adapters)
{
    // An empty list becomes one adapter with an empty port name, so the result then holds one
    // report.
    const QList<AdapterPort> targets = adapters.isEmpty() ? QList<AdapterPort>{AdapterPort{}} : adapters;
    // Each thread writes its own element; a QList could detach under them.
    std::vector<AttemptReport> reports(size_t(targets.size()));
    // QThreads, not bare threads: the serial port's notifiers need a Qt thread.
    std::vector<std::unique_ptr<QThread>> threads;
    for (qsizetype i = 0; i < targets.size(); ++i) {
        // i is captured by value because the loop moves on while the thread runs; targets and
        // reports can be references because run() waits for every thread before they go out of
        // scope.
        threads.emplace_back(QThread::create([this, &targets, &reports, i] {
            const std::unique_ptr<FlashOutputs> out = outputsFor(m_options, m_console, targets[i]);
            reports[size_t(i)] = update(targets[i], *out);
        }));
        threads.back()->start();
    }
    for (const auto &t : threads)
        t->wait();
    return QList<AttemptReport>(reports.begin(), reports.end());
}

AttemptReport Station::update(const AdapterPort &adapter, FlashOutputs &out)
{
    // The attempt number starts at 0, so an update that ends before any attempt is reported comes
    // out as attempt 1 below.
    AttemptReport last{adapter.portName, adapter.serialNumber, UpdateOutcome::NoAdapter, 0, 0};
    auto attemptStart = std::chrono::steady_clock::now();
    bool lastReported = false;
    StatusBytes status;
    // The callback refers to locals of this call, so the job must not be used after update()
    // returns.
    const UpdateJob job{m_image,
                        m_startAddress,
                        0,
                        adapter.portName,
                        m_options.timing,
                        m_options.retries,
                        [&](int attempt, UpdateOutcome outcome, bool retrying) {
                            last.outcome = outcome;
                            last.attempt = attempt;
                            last.seconds = secondsSince(attemptStart);
                            lastReported = true;
                            out.attemptEnded(last, retrying);
                            // The next attempt's time starts after the report is out, so it
                            // includes any wait before that attempt.
                            attemptStart = std::chrono::steady_clock::now();
                        },
                        &m_portLock};
    QString portName = adapter.portName;
    const UpdateOutcome outcome = ExecuteUpdate(job, out, m_clock, status, portName);
    // If attempt 1 failed and the update is then cancelled, the outcomes differ and attempt 2 is
    // reported as Cancelled. An equal outcome was already reported and is not repeated.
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
