#include "virtualline.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr auto kReadTimeout = std::chrono::milliseconds(10);
}

void VirtualLine::collect()
{
    m_received += m_device.TakeDue(m_now);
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
    m_device.Receive(data, count, m_now);
    return count;
}

quint32 VirtualLine::Read(quint8 *buffer, quint32 count)
{
    collect();
    if (m_received.isEmpty()) {
        const auto next = m_device.NextDue();
        if (next && *next <= m_now + kReadTimeout) {
            m_now = std::max(m_now, *next);
            collect();
        } else {
            m_now += kReadTimeout;
            return 0;
        }
    }
    const quint32 n = std::min<quint32>(count, quint32(m_received.size()));
    std::memcpy(buffer, m_received.constData(), n);
    m_received.remove(0, n);
    return n;
}

void VirtualLine::Sleep(std::chrono::milliseconds duration)
{
    m_now += duration;
    m_slept += duration;
}
