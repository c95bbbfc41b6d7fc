#pragma once

#include "portopener.h"

#include <mutex>

namespace quillmar {

// The real thing: the Zerlo adapter among the serial ports, and a SerialPort
// at the adapter's line speed. Ports it opens must go before it does.
class SerialPortOpener : public PortOpener
{
public:
    static constexpr qint32 kBaudRate = 300;

    std::optional<QString> findAdapter() override;
    std::unique_ptr<ByteChannel> open(const QString &name) override;

private:
    // Held while a port is looked up, opened and closed, for updates running
    // at once through one opener: umockdev's preload, which the simulated
    // adapters run under, shares one path buffer between threads and aborts
    // when two of them look up device files at the same moment.
    std::mutex m_lock;
};

} // namespace quillmar
