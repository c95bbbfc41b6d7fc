#pragma once

#include "channel.h"

#include <QElapsedTimer>
#include <QString>

#include <chrono>
#include <memory>

class QSerialPort;

namespace quillmar {

// One serial port, used blocking from the thread that opened it. Every
// failure is a false or 0 result; nothing is thrown. With the logging
// category quillmar.raw at debug, every read and write goes to the log as
// its bytes and its time since the port was opened.
class SerialPort : public ByteChannel
{
public:
    static constexpr std::chrono::milliseconds kWriteTimeout{100};
    static constexpr std::chrono::milliseconds kWritePerByte{1};

    SerialPort();
    ~SerialPort() override;
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    // name: ttyACM0, /dev/ttyACM0 or a link such as /dev/serial/by-id/...
    // Exclusive per device: a port another program (or another SerialPort)
    // holds, under whatever name, fails.
    bool Open(const QString &name);
    bool Close();
    // 8 data bits, no parity, one stop bit, no flow control, DTR and RTS low.
    bool Configure(qint32 baudRate);
    bool isOpen() const;

    bool Purge() override;
    quint32 Write(const quint8 *data, quint32 count) override;
    quint32 Read(quint8 *buffer, quint32 count) override;
    bool waitForBytes(quint32 count, std::chrono::milliseconds within) override;

private:
    quint32 send(const quint8 *data, quint32 count);
    quint32 receive(quint8 *buffer, quint32 count);
    quint32 writeQueued(const quint8 *data, quint32 count);

    std::unique_ptr<QSerialPort> m_port;
    QElapsedTimer m_opened;
};

} // namespace quillmar
