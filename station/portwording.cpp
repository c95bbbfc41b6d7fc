/*
 * Puts into one English line why an update attempt failed. A diagnosed port problem and a lost
 * data frame each have their own wording, and AttemptCause picks between them and the outcome's
 * log lines. CauseWatch sits in the chain of an update's outputs, notes a lost frame as it passes
 * through, and at the attempt's end turns what it noted into the cause. It has to be told of each
 * attempt's end, or a frame lost in one attempt would be blamed for the next.
 */
#include "portwording.h"

#include "portdiagnosis.h"
#include "printable.h"
#include "protocol.h"

#include <cstring>

namespace quillmar {

namespace {

constexpr QLatin1String kPlugHint("is the adapter plugged in?");
constexpr QLatin1String kReadme("see README, Access to a real adapter");

// The port as the user named it, and the device behind it when that differs.
QString ShownPort(const PortProblem &problem)
{
    // Both names go into one arg() call, which fills the places in a single pass, so a "%1" inside
    // a port's name is not taken for a place to fill.
    return problem.device.isEmpty() ? Printable(problem.port)
                                    : QStringLiteral("%1 (%2)").arg(Printable(problem.port), Printable(problem.device));
}

QString InUseText(const PortProblem &problem)
{
    if (problem.heldHere)
        return QStringLiteral("already open in this process");
    if (!problem.pid)
        return QStringLiteral("in use by another process");
    if (problem.process.isEmpty())
        return QStringLiteral("in use by process %1").arg(*problem.pid);
    // The process name goes in last: a "%" in it can then upset no later arg().
    return QStringLiteral("in use by process %1 (%2)").arg(*problem.pid).arg(problem.process);
}

} // namespace

QString PortProblemText(const PortProblem &problem)
{
    using Kind = PortProblem::Kind;
    switch (problem.kind) {
    case Kind::Missing:
        // A device named here is where the port's link leads; without one the port's own name is
        // what is missing.
        if (!problem.device.isEmpty())
            return QStringLiteral("%1: leads to %2, which does not exist (%3)")
                .arg(Printable(problem.port), Printable(problem.device), kPlugHint);
        return QStringLiteral("%1: no such device (%2)").arg(Printable(problem.port), kPlugHint);
    case Kind::Detached:
        return QStringLiteral("%1: no such device (%2)").arg(ShownPort(problem), kPlugHint);
    case Kind::LinkLoop:
        return QStringLiteral("%1: its symbolic links go round in a loop and lead to no device")
            .arg(Printable(problem.port));
    case Kind::NotSerialDevice:
        return QStringLiteral("%1: not a serial device").arg(ShownPort(problem));
    case Kind::NoPermission:
        return QStringLiteral("%1: permission denied; install the udev rule (%2) or add yourself to the dialout group")
            .arg(ShownPort(problem), kReadme);
    case Kind::InUse:
        return ShownPort(problem) + QStringLiteral(": ") + InUseText(problem);
    case Kind::ModemManager:
        return QStringLiteral(
                   "warning: ModemManager is running and may probe %1, which upsets the boot loader; install the "
                   "udev rule (%2) or stop ModemManager while flashing")
            .arg(ShownPort(problem), kReadme);
    case Kind::SystemError:
        return QStringLiteral("%1: %2").arg(ShownPort(problem), QString::fromLocal8Bit(std::strerror(problem.error)));
    }
    // Reached only by a kind outside those listed, which still gets its port named.
    return ShownPort(problem);
}

QString LostFrameText(const LostFrame &lost)
{
    // Frames are counted from 1: offset 0 is frame 1, and an offset of two chunks is frame 3. Only
    // the digits are put in upper case, so the prefix stays "0x".
    return QStringLiteral(
               "bank %1 at 0x%2 lost data frame %3 (bytes from %4 of the bank): the rest of the bank was "
               "not sent")
        .arg(lost.sectorNumber)
        .arg(QString::number(lost.bankAddress, 16).toUpper())
        .arg(lost.offset / ChunkSize + 1)
        .arg(lost.offset);
}

QString AttemptCause(UpdateOutcome outcome, const std::optional<LostFrame> &lost,
                     const std::optional<PortProblem> &port)
{
    if (outcome == UpdateOutcome::Flashed)
        return {};
    // A lost frame is why the banks after it failed, whatever the outcome
    // that followed.
    if (lost)
        return LostFrameText(*lost);
    // A diagnosis that found nothing falls through to the outcome's own lines.
    if (outcome == UpdateOutcome::PortUnavailable && port)
        return PortProblemText(*port);
    const QStringList lines = OutcomeLogLines(outcome);
    return lines.isEmpty() ? QString(OutcomeWord(outcome)) : lines.join(QStringLiteral("; "));
}

void CauseWatch::dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset)
{
    // A second loss in the same attempt replaces the first.
    m_lost = LostFrame{.sectorNumber = sectorNumber, .bankAddress = bankAddress, .offset = offset};
    inner().dataFrameLost(sectorNumber, bankAddress, offset);
}

QString CauseWatch::attemptEnded(UpdateOutcome outcome, const QString &port)
{
    // The port is looked at only when it did not open, and as it is now, which may differ from the
    // moment the opening failed.
    const QString cause =
        AttemptCause(outcome, m_lost, outcome == UpdateOutcome::PortUnavailable ? DiagnosePort(port) : std::nullopt);
    m_lost.reset();
    return cause;
}

} // namespace quillmar
