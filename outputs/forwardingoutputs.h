#pragma once

#include "outputs.h"

#include <memory>

namespace quillmar {

// Everything an Outputs hears passed on to an inner one, so that a decorator
// (a record kept beside what is shown, a slot's name put in front) overrides
// only what it adds. Interface is what the decorator is; Inner what it passes
// on to, which may be less (a slot's events rendered as one update's output).
// The inner one is either borrowed or owned.
template <class Interface = Outputs, class Inner = Interface>
class ForwardingOutputs : public Interface
{
public:
    explicit ForwardingOutputs(Inner &inner) : m_inner(inner) {}
    explicit ForwardingOutputs(std::unique_ptr<Inner> inner) : m_owned(std::move(inner)), m_inner(*m_owned) {}

    void LogLine(const LogMessage &message) override { m_inner.LogLine(message); }
    void setMaximum(qint32 maximum) override { m_inner.setMaximum(maximum); }
    void setPosition(qint32 position) override { m_inner.setPosition(position); }
    void advance(qint32 n) override { m_inner.advance(n); }
    void portOpened(const QString &portName) override { m_inner.portOpened(portName); }
    void dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset) override
    {
        m_inner.dataFrameLost(sectorNumber, bankAddress, offset);
    }
    void stepsPlanned(const UpdateSteps &steps) override { m_inner.stepsPlanned(steps); }
    void stepStarted(UpdateStep step, qint32 bank) override { m_inner.stepStarted(step, bank); }
    void stepPolled() override { m_inner.stepPolled(); }

protected:
    Inner &inner() const { return m_inner; }

private:
    std::unique_ptr<Inner> m_owned;
    Inner &m_inner;
};

} // namespace quillmar
