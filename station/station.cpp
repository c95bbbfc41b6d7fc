/*
 * Fans a command's updates out over threads and joins them again. run() starts a thread for each
 * target, and that thread builds its own outputs and calls update(), which hands ExecuteUpdate a
 * job whose attemptEnded callback fills in the report. The reports land in a vector sized
 * beforehand, one element per thread, so they need no lock, and run() reads them only after it has
 * waited for the threads.
 */
#include "station.h"

#include "portwording.h"
#include "worker.h"

#include <QThread>

#include <chrono>
#include <memory>
#include <vector>

namespace quillmar {

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

Station::Station(const Image &image, quint32 startAddress, const StationSettings &settings, OutputsFactory outputsFor,
                 Clock &clock, PortOpener &ports)
    : m_image(image), m_startAddress(startAddress), m_settings(settings), m_outputsFor(std::move(outputsFor)),
      m_clock(clock), m_ports(ports)
{
}

QList<AttemptReport> Station::run(const QList<AdapterPort> &adapters)
{
    // An empty list becomes one default adapter, so one thread still runs, with no port name to
    // fix the job to.
    const QList<AdapterPort> targets = adapters.isEmpty() ? QList<AdapterPort>{AdapterPort{}} : adapters;
    // Each thread writes its own element; a QList could detach under them.
    std::vector<AttemptReport> reports(size_t(targets.size()));
    // QThreads, not bare threads: the serial port's notifiers need a Qt thread.
    std::vector<std::unique_ptr<QThread>> threads;
    for (qsizetype i = 0; i < targets.size(); ++i) {
        // targets and reports are captured by reference, which holds only because run() waits
        // below before they go out of scope; i is copied since the loop moves on.
        threads.emplace_back(QThread::create([this, &targets, &reports, i] {
            const std::unique_ptr<SlotOutputs> out = m_outputsFor(targets[i]);
            reports[size_t(i)] = update(targets[i], *out);
        }));
        threads.back()->start();
    }
    for (const auto &t : threads)
        t->wait();
    return QList<AttemptReport>(reports.begin(), reports.end());
}

AttemptReport Station::update(const AdapterPort &adapter, SlotOutputs &out)
{
    // This stands as the result, NoAdapter with attempt 0, if no attempt ever reports its end.
    AttemptReport last{adapter.portName, adapter.serialNumber, UpdateOutcome::NoAdapter, 0, 0, {}, {}, {}};
    auto attemptStart = std::chrono::steady_clock::now();
    StatusBytes status;
    QString portName = adapter.portName;
    CauseWatch watched(out);
    const UpdateJob job{.image = m_image,
                        .startAddress = m_startAddress,
                        .target = 0,
                        .fixedPort = adapter.portName,
                        .timing = m_settings.timing,
                        .retries = m_settings.retries,
                        .attemptEnded =
                            [&](int attempt, UpdateOutcome outcome, bool retrying) {
                                // The search, when there was one, has set portName by now.
                                last.port = portName;
                                last.outcome = outcome;
                                last.attempt = attempt;
                                last.seconds = SecondsSince(attemptStart);
                                // Set before the report goes out, so that the front end gets the
                                // cause with it.
                                last.cause = watched.attemptEnded(outcome, portName);
                                out.attemptEnded(last, retrying);
                                // Restarted after the report is delivered, so time spent rendering
                                // it does not count towards the next attempt.
                                attemptStart = std::chrono::steady_clock::now();
                            },
                        .mayRetry = {},
                        .sameBoard = {}};
    ExecuteUpdate(job, m_ports, watched, m_clock, status, portName);
    return last;
}

} // namespace quillmar
