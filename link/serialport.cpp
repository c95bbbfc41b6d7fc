#include "serialport.h"

#include "devicelookup.h"
#include "portpath.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QSerialPort>

#include <thread>

#include <cerrno>

#include <sys/file.h>
#include <unistd.h>

namespace quillmar {

namespace {

Q_LOGGING_CATEGORY(lcRaw, "quillmar.raw", QtWarningMsg)

void LogBytes(const QSerialPort &port, const QElapsedTimer &opened, const char *what, const void *data, quint32 count)
{
    if (!lcRaw().isDebugEnabled())
        return;
    qCDebug(lcRaw).noquote()
        << QStringLiteral("%1 +%2 ms %3 %4")
               .arg(port.portName())
               .arg(double(opened.nsecsElapsed()) / 1e6, 0, 'f', 3)
               .arg(QLatin1String(what))
               .arg(count == 0 ? QStringLiteral("(nothing)")
                               : QString::fromLatin1(
                                   QByteArray(static_cast<const char *>(data), qsizetype(count)).toHex(' ')));
}

} // namespace

SerialPort::SerialPort() = default;

SerialPort::~SerialPort()
{
    Close();
}

bool SerialPort::Open(const QString &name)
{
    const DeviceLookup lookup;
    Close();
    // Qt names its lock file after the path it opens, so opening the device
    // itself, not a link to it, makes that lock one per device.
    const QString device = ResolvePortPath(name);
    if (device.isEmpty())
        return false;
    m_port = std::make_unique<QSerialPort>();
    m_port->setPortName(device);
    // Qt also sets TIOCEXCL, which root passes through; the flock on the open
    // description binds root as well, and every other opener that takes it.
    if (!m_port->open(QIODevice::ReadWrite) || ::flock(int(m_port->handle()), LOCK_EX | LOCK_NB) != 0) {
        m_port.reset();
        return false;
    }
    m_opened.start();
    return true;
}

bool SerialPort::Close()
{
    const DeviceLookup lookup;
    if (!m_port)
        return false;
    m_port->close();
    m_port.reset();
    return true;
}

bool SerialPort::isOpen() const
{
    return m_port != nullptr;
}

bool SerialPort::Configure(qint32 baudRate)
{
    if (!m_port)
        return false;
    const bool line = m_port->setBaudRate(baudRate) && m_port->setDataBits(QSerialPort::Data8)
                   && m_port->setParity(QSerialPort::NoParity) && m_port->setStopBits(QSerialPort::OneStop)
                   && m_port->setFlowControl(QSerialPort::NoFlowControl);
    // A pseudo-terminal has no modem lines; the line format above is what
    // decides, so their failure there does not count.
    m_port->setDataTerminalReady(false);
    m_port->setRequestToSend(false);
    m_port->clearError();
    return line;
}

bool SerialPort::Purge()
{
    if (!m_port)
        return false;
    m_port->clearError();
    // Almost always there is nothing to drop: Write leaves nothing unsent and
    // the reply was read. One non-blocking read finds out, which is cheaper
    // than flushing both queues before every request; what it takes would
    // have been dropped anyway.
    if (m_port->bytesAvailable() == 0 && m_port->bytesToWrite() == 0) {
        char scratch[64];
        // Qt sets the line raw with VMIN 0, so an empty line reads as 0
        // bytes rather than EAGAIN.
        const ssize_t got = ::read(int(m_port->handle()), scratch, sizeof scratch);
        if (got == 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return true;
        if (got > 0)
            LogBytes(*m_port, m_opened, "dropped", scratch, quint32(got));
    }
    return m_port->clear(QSerialPort::AllDirections);
}

quint32 SerialPort::Write(const quint8 *data, quint32 count)
{
    const quint32 sent = send(data, count);
    if (m_port)
        LogBytes(*m_port, m_opened, "write", data, sent);
    return sent;
}

quint32 SerialPort::Read(quint8 *buffer, quint32 count)
{
    const quint32 got = receive(buffer, count);
    if (m_port)
        LogBytes(*m_port, m_opened, "read", buffer, got);
    return got;
}

quint32 SerialPort::send(const quint8 *data, quint32 count)
{
    if (!m_port || count == 0)
        return 0;
    // Straight to the line when nothing of Qt's is queued ahead: one system
    // call instead of a poll for room and then the write. Whatever it does
    // not take goes Qt's way, behind it, so the bytes keep their order.
    if (m_port->bytesToWrite() == 0) {
        const ssize_t sent = ::write(int(m_port->handle()), data, count);
        if (sent == qint64(count))
            return count;
        if (sent > 0)
            return quint32(sent) + send(data + sent, count - quint32(sent));
    }
    return writeQueued(data, count);
}

quint32 SerialPort::writeQueued(const quint8 *data, quint32 count)
{
    const qint64 queued = m_port->write(reinterpret_cast<const char *>(data), count);
    if (queued <= 0)
        return 0;
    const auto timeout = kWriteTimeout + kWritePerByte * count;
    while (m_port->bytesToWrite() > 0) {
        if (!m_port->waitForBytesWritten(int(timeout.count())))
            break;
    }
    return quint32(queued - m_port->bytesToWrite());
}

quint32 SerialPort::receive(quint8 *buffer, quint32 count)
{
    if (!m_port || count == 0)
        return 0;
    // After a request's wait its reply is normally there already: one
    // non-blocking read takes it, and only with nothing there is it worth a
    // poll for the first byte.
    if (m_port->bytesAvailable() == 0) {
        const ssize_t got = ::read(int(m_port->handle()), buffer, count);
        if (got > 0)
            return quint32(got);
    }
    if (m_port->bytesAvailable() == 0 && !m_port->waitForReadyRead(int(readTimeout().count())))
        return 0;
    const qint64 got = m_port->read(reinterpret_cast<char *>(buffer), count);
    return got > 0 ? quint32(got) : 0;
}

bool SerialPort::waitForBytes(quint32 count, std::chrono::milliseconds within)
{
    QDeadlineTimer deadline(within);
    while (m_port && m_port->bytesAvailable() < qint64(count)) {
        if (deadline.hasExpired())
            return false;
        if (!m_port->waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 0)))
            && m_port->error() != QSerialPort::TimeoutError) {
            // A line that fails at once (unplugged) must not make the wait
            // shorter than the one it stands for.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0)));
            return false;
        }
    }
    if (!m_port)
        std::this_thread::sleep_for(within);
    return m_port != nullptr;
}

} // namespace quillmar
