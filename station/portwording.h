#pragma once

#include "forwardingoutputs.h"
#include "outcome.h"
#include "portproblem.h"

#include <QString>

#include <optional>

namespace quillmar {

// A port problem as quillmar-flash says it on stderr (after its name): one
// English line that names the port once, and what to do where that is known.
QString PortProblemText(const PortProblem &problem);

// The data frame a bank lost, as Outputs::dataFrameLost reports it.
struct LostFrame
{
    qint32 sectorNumber = 0;
    quint32 bankAddress = 0;
    quint32 offset = 0; // within the bank
};

// "bank 1 at 0x800C800 lost data frame 3 (bytes from 100 of the bank): ..."
QString LostFrameText(const LostFrame &lost);

// Why an attempt did not flash, in one line: what stderr says of it (the
// lost frame, the port's problem), else the outcome's own log line; empty
// for a flashed attempt. The command line and the record word it alike, so
// that a record read back says what the operator saw.
QString AttemptCause(UpdateOutcome outcome, const std::optional<LostFrame> &lost,
                     const std::optional<PortProblem> &port);

// An update's outputs watched on their way for what will be an attempt's
// cause (the data frame lost, passed on as well), so that the cause is worked
// out once, where the attempt's report is made.
class CauseWatch : public ForwardingOutputs<>
{
public:
    using ForwardingOutputs::ForwardingOutputs;

    void dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset) override;
    // The cause of the attempt that ended so (AttemptCause, with the port's
    // problem looked at when it did not open); the next attempt starts clean.
    QString attemptEnded(UpdateOutcome outcome, const QString &port);

private:
    std::optional<LostFrame> m_lost;
};

} // namespace quillmar
