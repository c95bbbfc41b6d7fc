#pragma once

#include "channel.h"
#include "devicemodel.h"

#include <QByteArray>

#include <vector>

namespace quillmar {

// The serial line and the clock in virtual time: sleeps advance a counter, a
// read waits for the device model's next reply only as the real port would
// (at most 10 ms), and every request written is kept for inspection.
class VirtualLine : public ByteChannel, public Clock
{
public:
    explicit VirtualLine(DeviceModel &device) : m_device(device) {}

    bool Purge() override;
    quint32 Write(const quint8 *data, quint32 count) override;
    quint32 Read(quint8 *buffer, quint32 count) override;
    bool waitForBytes(quint32 count, std::chrono::milliseconds within) override;
    void sleep(std::chrono::milliseconds duration) override;
    Time now() const override { return m_now; }
    void sleepUntil(Time deadline) override;

    // Everything written, one entry per Write, and the sleeps asked for.
    const std::vector<QByteArray> &writes() const { return m_writes; }
    std::chrono::milliseconds slept() const { return m_slept; }

private:
    void collect();

    DeviceModel &m_device;
    DeviceTime m_now{0};
    QByteArray m_received;
    std::vector<QByteArray> m_writes;
    std::chrono::milliseconds m_slept{0};
};

} // namespace quillmar
