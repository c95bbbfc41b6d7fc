#include "protocol.h"

#include "outputs.h"

#include <QLoggingCategory>

#include <cstring>

// QT_LOGGING_RULES="quillmar.wire.debug=true" dumps every frame both ways.
Q_LOGGING_CATEGORY(lcWire, "quillmar.wire", QtWarningMsg)

namespace {

void putBE(quint8 *at, quint32 value, int width)
{
    for (int i = 0; i < width; ++i)
        at[i] = quint8(value >> (8 * (width - 1 - i)));
}

BootFrame header(quint8 target, RequestCode code)
{
    BootFrame f;
    f.bytes[0] = FrameStart;
    f.bytes[1] = target;
    f.bytes[2] = code;
    f.length = FrameLength(code);
    return f;
}

QString hexBytes(const quint8 *data, quint32 count)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(data), qsizetype(count)).toHex(' '));
}

} // namespace

std::chrono::milliseconds ReplyWait(RequestCode code)
{
    switch (code) {
    case EnterBoot:
    case SetParams:
    case BankBegin:
        return 20ms;
    case EraseFlash:
        return 1000ms;
    case BankData:
        return 10ms;
    case BankEnd:
        return 2000ms;
    case GetStatus:
        return 100ms;
    case VerifyCrc:
        return 200ms;
    }
    return 0ms;
}

quint32 FrameLength(RequestCode code)
{
    switch (code) {
    case EnterBoot:
    case GetStatus:
    case VerifyCrc:
        return 3;
    case SetParams:
        return 13;
    case EraseFlash:
        return 5;
    case BankBegin:
        return 12;
    case BankData:
        return 8;
    case BankEnd:
        return 4;
    }
    return 0;
}

QString BootFrame::hex() const
{
    return hexBytes(bytes.data(), length);
}

BootFrame BootFrame::enterBoot(quint8 target)
{
    return header(target, EnterBoot);
}

BootFrame BootFrame::setParams(quint8 target, quint16 crc, quint32 address, quint32 size)
{
    BootFrame f = header(target, SetParams);
    putBE(&f.bytes[3], crc, 2);
    putBE(&f.bytes[5], address, 4);
    putBE(&f.bytes[9], size, 4);
    return f;
}

BootFrame BootFrame::eraseFlash(quint8 target)
{
    BootFrame f = header(target, EraseFlash);
    f.bytes[3] = EraseFlashKey[0];
    f.bytes[4] = EraseFlashKey[1];
    return f;
}

BootFrame BootFrame::bankBegin(quint8 target, quint8 bank, quint32 address, quint32 length)
{
    BootFrame f = header(target, BankBegin);
    f.bytes[3] = bank;
    putBE(&f.bytes[4], address, 4);
    putBE(&f.bytes[8], length, 4);
    return f;
}

BootFrame BootFrame::bankData(quint8 target, quint8 bank, quint32 offset, const quint8 *data, quint8 n)
{
    Q_ASSERT(n <= ChunkSize);
    BootFrame f = header(target, BankData);
    f.bytes[3] = bank;
    putBE(&f.bytes[4], offset, 3);
    f.bytes[7] = n;
    if (n > 0)
        std::memcpy(&f.bytes[8], data, n);
    f.length += n;
    return f;
}

BootFrame BootFrame::bankEnd(quint8 target, quint8 bank)
{
    BootFrame f = header(target, BankEnd);
    f.bytes[3] = bank;
    return f;
}

BootFrame BootFrame::getStatus(quint8 target)
{
    return header(target, GetStatus);
}

BootFrame BootFrame::verifyCrc(quint8 target)
{
    return header(target, VerifyCrc);
}

BootLink::BootLink(ByteChannel &port, Clock &clock, Outputs &out, StatusBytes &status, quint8 target)
    : m_port(port), m_clock(clock), m_out(out), m_status(status), m_target(target)
{
}

bool BootLink::Transact(BootFrame &frame)
{
    const std::chrono::milliseconds wait = ReplyWait(frame.code());
    qCDebug(lcWire).noquote() << "->DEVICE" << frame.hex();
    m_port.Purge();
    m_port.Write(frame.bytes.data(), frame.length);
    m_clock.Sleep(wait);
    const quint32 got = m_port.Read(frame.bytes.data(), ReplyMax);
    qCDebug(lcWire).noquote() << "<-DEVICE" << (got ? hexBytes(frame.bytes.data(), got) : QStringLiteral("(nothing)"));
    return got != 0;
}

bool BootLink::PollStatus()
{
    BootFrame frame = BootFrame::getStatus(m_target);
    if (!Transact(frame)) {
        m_out.LogLine(QStringLiteral("Нет ответа на запрос"));
        return false;
    }
    m_status.TransferStatus = frame.bytes[0];
    m_status.BootStatus = frame.bytes[1];
    return true;
}
