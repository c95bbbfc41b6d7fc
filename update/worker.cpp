#include "worker.h"

#include "image.h"
#include "loglines.h"
#include "outputs.h"
#include "portopener.h"
#include "protocol.h"
#include "sequence.h"
#include "wallclock.h"

#include <memory>

namespace quillmar {

UpdateOutcome ExecuteUpdate(const UpdateJob &job, PortOpener &ports, Outputs &out, Clock &clock, StatusBytes &status,
                            QString &portName)
{
    const auto ended = [&job](int attempt, UpdateOutcome outcome, bool retrying) {
        if (job.attemptEnded)
            job.attemptEnded(attempt, outcome, retrying);
        return outcome;
    };
    if (job.image.ImageSize == 0)
        return ended(1, UpdateOutcome::NoImage, false);
    if (!job.fixedPort.isEmpty()) {
        portName = job.fixedPort;
    } else if (const auto found = ports.findAdapter()) {
        portName = *found;
    } else {
        out.LogLine(OutcomeLog(UpdateOutcome::NoAdapter).constFirst());
        return ended(1, UpdateOutcome::NoAdapter, false);
    }

    std::unique_ptr<ByteChannel> port = ports.open(portName);
    if (!port) {
        out.LogLine(OutcomeLog(UpdateOutcome::PortUnavailable).constFirst());
        out.LogLine(LogOf(LogCode::PortClosed));
        return ended(1, UpdateOutcome::PortUnavailable, false);
    }
    out.LogLine(PortOpenedLine(portName));
    out.portOpened(portName);
    BootSession session(*port, clock, out, status, job.target, job.timing);
    UpdateOutcome outcome = UpdateOutcome::PortUnavailable;
    int attempt = 1;
    try {
        for (;; ++attempt) {
            // A stop asked for while the last attempt ended holds here.
            if (attempt > 1)
                clock.sleep(std::chrono::milliseconds(0));
            outcome = RunUpdate(session, job.image, job.startAddress, job.sameBoard);
            const bool retrying = outcome != UpdateOutcome::Flashed && outcome != UpdateOutcome::AddressOverflow
                               && outcome != UpdateOutcome::BoardReplaced && attempt <= job.retries
                               && (!job.mayRetry || job.mayRetry(*port, outcome, status));
            ended(attempt, outcome, retrying);
            if (!retrying)
                break;
        }
    } catch (const UpdateCancelled &) {
        port.reset(); // called off: nothing more is logged
        return ended(attempt, UpdateOutcome::Cancelled, false);
    }
    out.LogLine(LogOf(LogCode::PortClosed));
    port.reset();
    return outcome;
}

} // namespace quillmar
