#include "serialportopener.h"

#include "discovery.h"
#include "serialport.h"

namespace quillmar {

std::optional<QString> SerialPortOpener::findAdapter()
{
    QString name;
    if (!FindAdapterPort(kAdapterVendorId, kAdapterProductId, name))
        return std::nullopt;
    return name;
}

std::unique_ptr<ByteChannel> SerialPortOpener::open(const QString &name)
{
    auto port = std::make_unique<SerialPort>();
    if (!port->Open(name))
        return nullptr;
    // A driver that refuses some setting still gets its chance to answer.
    port->Configure(kBaudRate);
    return port;
}

} // namespace quillmar
