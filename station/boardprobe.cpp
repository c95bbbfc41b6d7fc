#include "boardprobe.h"

#include "channel.h"
#include "protocol.h"

#include <QLoggingCategory>

#include <algorithm>

namespace quillmar {

// The same category as the update's frames: -v shows these polls too.
Q_LOGGING_CATEGORY(lcProbeWire, "quillmar.wire", QtWarningMsg)

bool SameBoardPolled(const PolledStatus &poll, bool retry)
{
    if (!poll.erased)
        return poll.answered || !retry;
    return !poll.whole || !(poll.status.BootStatus & kBootRunning) || (poll.status.BootStatus & kFlashErased);
}

BoardProbe ProbeBoard(ByteChannel &port, Clock &clock, quint8 target, LineTiming timing)
{
    BootFrame frame = BootFrame::getStatus(target);
    const quint32 whole = CompleteReplyLength(RequestCode::GetStatus);
    port.setReadTimeout(ByteChannel::kDefaultReadTimeout
                        + std::clamp(timing.grace, std::chrono::milliseconds(0), BootSession::kMaxGrace));
    qCDebug(lcProbeWire).noquote() << "->DEVICE" << frame.hex();
    port.Purge();
    port.Write(frame.bytes.data(), frame.length);
    clock.sleep(ReplyWait(RequestCode::GetStatus));
    std::array<quint8, ReplyMax> reply{};
    quint32 got = port.Read(reply.data(), ReplyMax);
    // A reply split across the read's first bytes is still one reply.
    while (got > 0 && got < whole) {
        const quint32 more = port.Read(reply.data() + got, ReplyMax - got);
        if (more == 0)
            break;
        got += more;
    }
    qCDebug(lcProbeWire).noquote()
        << "<-DEVICE"
        << (got ? QString::fromLatin1(
                QByteArray(reinterpret_cast<const char *>(reply.data()), qsizetype(got)).toHex(' '))
                : QStringLiteral("(nothing)"));
    BoardProbe probe;
    probe.answered = got >= whole;
    if (probe.answered)
        probe.status = StatusBytes{reply[0], reply[1]};
    probe.bootLoader = probe.answered && (probe.status.BootStatus & kBootRunning) != 0;
    return probe;
}

} // namespace quillmar
