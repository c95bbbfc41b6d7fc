#include "unit2.h"

#include "serialportopener.h"
#include "worker.h"

namespace quillmar {

loader::loader(const Image &image, const quint32 &startAddress, Outputs &out, StatusBytes &status, QString &portName,
               QObject *parent)
    : QThread(parent), m_image(image), m_startAddress(startAddress), m_out(out), m_status(status), m_portName(portName)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void loader::cancel()
{
    m_clock.cancel();
}

void loader::run()
{
    Execute();
}

void loader::Execute()
{
    try {
        if (Command == 3) {
            SerialPortOpener ports;
            ExecuteUpdate(UpdateJob{.image = m_image,
                                    .startAddress = m_startAddress,
                                    .target = Target,
                                    .fixedPort = {},
                                    .timing = {},
                                    .retries = 0,
                                    .attemptEnded = {},
                                    .mayRetry = {},
                                    .sameBoard = {}},
                          ports, m_out, m_clock, m_status, m_portName);
            Command = 0;
        }
    } catch (...) {
        // Whatever went wrong, the thread just ends; the log already says how
        // far the update got.
    }
}

} // namespace quillmar
