/*
 * Plays a serial port against a device model with no real waiting. m_now moves only when a caller
 * sleeps or waits for bytes, and a reply becomes readable once the clock reaches its due time.
 * Write hands bytes to the model stamped with m_now, collect() moves what is due into m_received,
 * and Read takes from there.
 */
#include "virtualline.h"

#include <algorithm>
#include <cstring>

namespace quillmar {

void VirtualLine::collect()
{
    m_received += m_device.takeDue(m_now);
}

bool VirtualLine::Purge()
{
    collect();
    m_received.clear();
    return true;
}

quint32 VirtualLine::Write(const quint8 *data, quint32 count)
{
    m_writes.emplace_back(reinterpret_cast<const char *>(data), qsizetype(count));
    m_device.receive(data, count, m_now);
    return count;
}

quint32 VirtualLine::Read(quint8 *buffer, quint32 count)
{
    collect();
    if (m_received.isEmpty()) {
        const auto next = m_device.nextDue();
        // With a 10 ms timeout at time 50, a reply due at 58 sets the clock to 58; one due at 61
        // leaves it at 60 and returns 0.
        if (next && *next <= m_now + readTimeout()) {
            m_now = std::max(m_now, *next);
            collect();
        } else {
            m_now += readTimeout();
            return 0;
        }
    }
    const quint32 n = std::min<quint32>(count, quint32(m_received.size()));
    std::memcpy(buffer, m_received.constData(), n);
    m_received.remove(0, n);
    return n;
}

bool VirtualLine::waitForBytes(quint32 count, std::chrono::milliseconds within)
{
    const DeviceTime deadline = m_now + within;
    collect();
    while (quint32(m_received.size()) < count) {
        const auto next = m_device.nextDue();
        if (!next || *next > deadline) {
            // The whole wait is spent; bytes that did arrive stay in m_received for a later Read.
            m_now = deadline;
            return false;
        }
        m_now = std::max(m_now, *next);
        collect();
    }
    return true;
}

void VirtualLine::sleep(std::chrono::milliseconds duration)
{
    m_now += duration;
    m_slept += duration;
}

void VirtualLine::sleepUntil(Time deadline)
{
    // Rounding up keeps the clock from stopping short of the deadline.
    const DeviceTime until = std::chrono::ceil<DeviceTime>(deadline);
    if (until <= m_now)
        return;
    m_slept += std::chrono::ceil<std::chrono::milliseconds>(until - m_now);
    m_now = until;
}

} // namespace quillmar
