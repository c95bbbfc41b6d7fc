#include "serialportopener.h"

#include "discovery.h"
#include "serialport.h"

namespace quillmar {

namespace {

// A SerialPort that closes under the opener's lock.
class LockedPort : public SerialPort
{
public:
    explicit LockedPort(std::mutex &lock) : m_lock(lock) {}
    ~LockedPort() override
    {
        const std::lock_guard hold(m_lock);
        Close();
    }
    LockedPort(const LockedPort &) = delete;
    LockedPort &operator=(const LockedPort &) = delete;

private:
    std::mutex &m_lock;
};

} // namespace

std::optional<QString> SerialPortOpener::findAdapter()
{
    QString name;
    const std::lock_guard hold(m_lock);
    if (!FindAdapterPort(kAdapterVendorId, kAdapterProductId, name))
        return std::nullopt;
    return name;
}

std::unique_ptr<ByteChannel> SerialPortOpener::open(const QString &name)
{
    auto port = std::make_unique<LockedPort>(m_lock);
    {
        const std::lock_guard hold(m_lock);
        if (!port->Open(name))
            return nullptr;
    }
    // A driver that refuses some setting still gets its chance to answer.
    port->Configure(kBaudRate);
    return port;
}

} // namespace quillmar
