#include "bootsession.h"

#include "channel.h"
#include "loglines.h"
#include "outputs.h"

#include <QLoggingCategory>

#include <algorithm>

namespace quillmar {

// QT_LOGGING_RULES="quillmar.wire.debug=true" dumps every frame both ways.
Q_LOGGING_CATEGORY(lcWire, "quillmar.wire", QtWarningMsg)

namespace {

// A reply-paced wait looks at the clock this often, so that calling the update
// off takes effect within a long wait too.
constexpr std::chrono::milliseconds kCancelCheck{50};

QString HexBytes(const quint8 *data, quint32 count)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(data), qsizetype(count)).toHex(' '));
}

} // namespace

BootSession::BootSession(ByteChannel &port, Clock &clock, Outputs &out, StatusBytes &status, quint8 target,
                         LineTiming timing)
    : m_port(port), m_clock(clock), m_out(out), m_status(status), m_target(target), m_timing(timing)
{
    m_timing.grace = std::clamp(m_timing.grace, std::chrono::milliseconds(0), kMaxGrace);
    if (m_timing.pace != Pace::Reply)
        m_timing.poll.reset();
    else if (m_timing.poll)
        m_timing.poll = std::clamp(*m_timing.poll, kMinPoll, kMaxPoll);
    m_port.setReadTimeout(ByteChannel::kDefaultReadTimeout + m_timing.grace);
}

void BootSession::sleep(std::chrono::milliseconds duration)
{
    m_clock.sleep(duration);
}

Clock::Time BootSession::now() const
{
    return m_clock.now();
}

std::chrono::milliseconds BootSession::pollPause(std::chrono::milliseconds prescribed) const
{
    return m_timing.poll ? std::min(*m_timing.poll, prescribed) : prescribed;
}

quint32 BootSession::exchange(BootFrame &frame, bool whole)
{
    // The reply is read into the request's own buffer: what the request was
    // is taken before it is overwritten.
    const quint32 complete = CompleteReplyLength(frame.code());
    const std::chrono::milliseconds wait = ReplyWait(frame.code());
    qCDebug(lcWire).noquote() << "->DEVICE" << frame.hex();
    m_port.Purge();
    // The wait runs from the moment the request goes onto the line, as the
    // device counts it; the write's own time is part of it, not added to it.
    const Clock::Time written = m_clock.now();
    m_port.Write(frame.bytes.data(), frame.length);
    if (m_timing.pace == Pace::Fixed) {
        // A long wait (a bank's end takes two seconds) is told in seconds, so
        // that a front end's bar does not stand still through it.
        for (auto tick = written + kStepTick; tick < written + wait; tick += kStepTick) {
            m_clock.sleepUntil(tick);
            m_out.stepPolled();
        }
        m_clock.sleepUntil(written + wait);
    } else
        awaitReply(complete, wait);
    quint32 got = m_port.Read(frame.bytes.data(), ReplyMax);
    while (whole && got > 0 && got < complete) {
        const quint32 more = m_port.Read(frame.bytes.data() + got, ReplyMax - got);
        if (more == 0)
            break;
        got += more;
    }
    qCDebug(lcWire).noquote() << "<-DEVICE" << (got ? HexBytes(frame.bytes.data(), got) : QStringLiteral("(nothing)"));
    return got;
}

void BootSession::awaitReply(quint32 count, std::chrono::milliseconds wait)
{
    std::chrono::milliseconds sinceTick{0};
    for (auto left = wait; left > std::chrono::milliseconds(0);) {
        const auto slice = std::min(left, kCancelCheck);
        if (m_port.waitForBytes(count, slice))
            break;
        left -= slice;
        m_clock.sleep(std::chrono::milliseconds(0));
        sinceTick += slice;
        if (sinceTick >= kStepTick) {
            sinceTick = std::chrono::milliseconds(0);
            m_out.stepPolled();
        }
    }
}

bool BootSession::PollStatus()
{
    BootFrame frame = BootFrame::getStatus(m_target);
    const quint32 got = exchange(frame, false);
    m_statusWhole = got >= CompleteReplyLength(RequestCode::GetStatus);
    if (got == 0) {
        constexpr std::chrono::seconds kNoReplyLogPeriod{1};
        const Clock::Time at = m_clock.now();
        if (!m_timing.poll || !m_noReplyLogged || at - *m_noReplyLogged >= kNoReplyLogPeriod) {
            m_out.LogLine(LogOf(LogCode::NoReply));
            m_noReplyLogged = at;
        }
        return false;
    }
    m_status.TransferStatus = frame.bytes[0];
    m_status.BootStatus = frame.bytes[1];
    return true;
}

} // namespace quillmar
