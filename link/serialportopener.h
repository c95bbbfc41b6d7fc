#pragma once

#include "portopener.h"

namespace quillmar {

// The real thing: the Zerlo adapter among the serial ports, and a SerialPort
// at the adapter's line speed. Ports it opens must go before it does.
class SerialPortOpener : public PortOpener
{
public:
    static constexpr qint32 kBaudRate = 300;

    std::optional<QString> findAdapter() override;
    std::unique_ptr<ByteChannel> open(const QString &name) override;
};

} // namespace quillmar
