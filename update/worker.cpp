#include "worker.h"

#include "discovery.h"
#include "outputs.h"
#include "protocol.h"
#include "sequence.h"
#include "serialport.h"
#include "wallclock.h"

namespace {
constexpr qint32 kBaudRate = 300;
}

bool ExecuteUpdate(const UpdateJob &job, Outputs &out, Clock &clock, StatusBytes &status, QString &portName)
{
    if (!job.fixedPort.isEmpty()) {
        portName = job.fixedPort;
    } else if (!FindAdapterPort(AdapterVendorId, AdapterProductId, portName)) {
        out.LogLine(QStringLiteral("Zerlo не подключен"));
        return false;
    }

    SerialPort port;
    bool flashed = false;
    if (port.Open(portName)) {
        // A driver that refuses some setting still gets its chance to answer.
        port.Configure(kBaudRate);
        out.LogLine(QStringLiteral("Порт %1 открыт").arg(portName));
        BootLink link(port, clock, out, status, job.target);
        try {
            flashed = RunUpdate(link, job.image, job.startAddress);
        } catch (const UpdateCancelled &) {
            return false;  // called off: the port closes on the way out
        }
    } else {
        out.LogLine(QStringLiteral("Состояние: Порт занят или не существует"));
    }
    out.LogLine(QStringLiteral("Порт закрыт"));
    port.Close();
    return flashed;
}
