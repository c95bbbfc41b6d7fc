#include "worker.h"

#include "discovery.h"
#include "image.h"
#include "outputs.h"
#include "protocol.h"
#include "sequence.h"
#include "serialport.h"
#include "wallclock.h"

namespace quillmar {

namespace {
constexpr qint32 kBaudRate = 300;
}

UpdateOutcome ExecuteUpdate(const UpdateJob &job, Outputs &out, Clock &clock, StatusBytes &status, QString &portName)
{
    if (job.image.ImageSize == 0)
        return UpdateOutcome::NoImage;
    if (!job.fixedPort.isEmpty()) {
        portName = job.fixedPort;
    } else if (!FindAdapterPort(AdapterVendorId, AdapterProductId, portName)) {
        out.LogLine(OutcomeLogLines(UpdateOutcome::NoAdapter).constFirst());
        return UpdateOutcome::NoAdapter;
    }

    SerialPort port;
    UpdateOutcome outcome = UpdateOutcome::PortUnavailable;
    const auto openPort = [&] {
        if (!job.portLock)
            return port.Open(portName);
        const std::lock_guard lock(*job.portLock);
        return port.Open(portName);
    };
    const auto closePort = [&] {
        if (!job.portLock)
            return port.Close();
        const std::lock_guard lock(*job.portLock);
        return port.Close();
    };
    if (openPort()) {
        // A driver that refuses some setting still gets its chance to answer.
        port.Configure(kBaudRate);
        out.LogLine(QStringLiteral("Порт %1 открыт").arg(portName));
        out.portOpened(portName);
        BootSession session(port, clock, out, status, job.target, job.timing);
        try {
            for (int attempt = 1;; ++attempt) {
                outcome = RunUpdate(session, job.image, job.startAddress);
                const bool retrying = outcome != UpdateOutcome::Flashed && outcome != UpdateOutcome::AddressOverflow
                                   && attempt <= job.retries;
                if (job.attemptEnded)
                    job.attemptEnded(attempt, outcome, retrying);
                if (!retrying)
                    break;
                // A stop asked for while the last attempt ended holds here.
                clock.sleep(std::chrono::milliseconds(0));
            }
        } catch (const UpdateCancelled &) {
            closePort(); // called off: nothing more is logged
            return UpdateOutcome::Cancelled;
        }
    } else {
        out.LogLine(OutcomeLogLines(UpdateOutcome::PortUnavailable).constFirst());
    }
    out.LogLine(QStringLiteral("Порт закрыт"));
    closePort();
    return outcome;
}

} // namespace quillmar
