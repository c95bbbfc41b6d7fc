#pragma once

#include "portopener.h"
#include "recordingoutputs.h"
#include "virtualline.h"

#include <QStringList>

#include <memory>
#include <optional>

namespace quillmar {

inline const QString kVirtualPort = QStringLiteral("ttyACM0");

// The adapter as the worker meets it: what the search finds, whether its port
// opens, and behind it the device model on a virtual line.
class VirtualPorts : public PortOpener
{
public:
    explicit VirtualPorts(VirtualLine &line) : m_line(line) {}

    std::optional<QString> findAdapter() override
    {
        ++searches;
        return adapter;
    }
    std::unique_ptr<ByteChannel> open(const QString &name) override
    {
        openedNames << name;
        if (!opens)
            return nullptr;
        isOpen = true;
        return std::make_unique<Port>(*this);
    }

    std::optional<QString> adapter = kVirtualPort; // what the search finds
    bool opens = true;
    int searches = 0;
    QStringList openedNames; // every name an open was asked for
    bool isOpen = false;
    int linesWhenClosed = -1; // how many log lines out had as the port closed
    RecordingOutputs *out = nullptr;

private:
    // The line, for as long as the worker holds the port.
    class Port : public ByteChannel
    {
    public:
        explicit Port(VirtualPorts &ports) : m_ports(ports) {}
        ~Port() override
        {
            m_ports.isOpen = false;
            if (m_ports.out)
                m_ports.linesWhenClosed = int(m_ports.out->lines.size());
        }
        Port(const Port &) = delete;
        Port &operator=(const Port &) = delete;

        bool Purge() override { return m_ports.m_line.Purge(); }
        quint32 Write(const quint8 *data, quint32 count) override { return m_ports.m_line.Write(data, count); }
        quint32 Read(quint8 *buffer, quint32 count) override
        {
            m_ports.m_line.setReadTimeout(readTimeout());
            return m_ports.m_line.Read(buffer, count);
        }
        bool waitForBytes(quint32 count, std::chrono::milliseconds within) override
        {
            return m_ports.m_line.waitForBytes(count, within);
        }

    private:
        VirtualPorts &m_ports;
    };

    VirtualLine &m_line;
};

} // namespace quillmar
