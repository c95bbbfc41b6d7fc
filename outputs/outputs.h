#pragma once

#include "logmessage.h"
#include "updatesteps.h"

#include <QString>

namespace quillmar {

// The bar's rules, kept in one place for every front end: the minimum is 0,
// the position is held within 0..maximum, and an advance stops at the maximum.
class ProgressState
{
public:
    void setMaximum(qint32 maximum);
    void setPosition(qint32 position);
    void advance(qint32 n);

    qint32 maximum() const { return m_maximum; }
    qint32 position() const { return m_position; }

private:
    qint32 m_maximum = 100;
    qint32 m_position = 0;
};

class ProgressSink
{
public:
    virtual ~ProgressSink() = default;
    virtual void setMaximum(qint32 maximum) = 0;
    virtual void setPosition(qint32 position) = 0;
    virtual void advance(qint32 n) = 0;
};

// The only way the image loader and the update core report anything: the
// window, the command line and the tests each provide one.
class Outputs : public ProgressSink
{
public:
    virtual void LogLine(const LogMessage &message) = 0;

    // Events the log does not show as such, for front ends that report more
    // than the log (the command line); the window takes none of them.
    virtual void portOpened(const QString &portName) { Q_UNUSED(portName) }
    // A data frame went unanswered, so the rest of its bank was not sent.
    virtual void dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset)
    {
        Q_UNUSED(sectorNumber)
        Q_UNUSED(bankAddress)
        Q_UNUSED(offset)
    }
    // The update's steps, declared once it knows its banks, then each as it
    // starts, and within it each status poll of a wait and each second of a
    // long wait for a reply (the bytes of a transfer come as advance()).
    virtual void stepsPlanned(const UpdateSteps &steps) { Q_UNUSED(steps) }
    virtual void stepStarted(UpdateStep step, qint32 bank)
    {
        Q_UNUSED(step)
        Q_UNUSED(bank)
    }
    virtual void stepPolled() {}
};

} // namespace quillmar
