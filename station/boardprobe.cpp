#include "boardprobe.h"

#include "silentoutputs.h"

namespace quillmar {

bool SameBoardPolled(const PolledStatus &poll, bool retry)
{
    if (!poll.erased)
        return poll.answered || !retry;
    return !poll.whole || !(poll.status.BootStatus & kBootRunning) || (poll.status.BootStatus & kFlashErased);
}

BoardProbe ProbeBoard(ByteChannel &port, Clock &clock, quint8 target, LineTiming timing)
{
    // The update's own exchange, at its fixed pace whatever the run's (a
    // board that only just came may be slow to answer); it logs nothing of
    // an unanswered poll, and no status bytes of an update are touched.
    SilentOutputs quiet;
    StatusBytes scratch;
    BootSession session(port, clock, quiet, scratch, target, LineTiming{Pace::Fixed, timing.grace});
    BootFrame frame = BootFrame::getStatus(target);
    BoardProbe probe;
    probe.answered = session.exchange(frame, true) >= CompleteReplyLength(RequestCode::GetStatus);
    if (probe.answered)
        probe.status = StatusBytes{frame.bytes[0], frame.bytes[1]};
    probe.bootLoader = probe.answered && (probe.status.BootStatus & kBootRunning) != 0;
    return probe;
}

} // namespace quillmar
