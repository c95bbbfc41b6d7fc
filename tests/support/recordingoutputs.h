#pragma once

#include "outputs.h"

#include <QStringList>

#include <functional>
#include <utility>

namespace quillmar {

// Collects what the core reports, with the bar's real rules behind it.
class RecordingOutputs : public Outputs
{
public:
    void LogLine(const LogMessage &message) override
    {
        lines << message.text;
        messages << message;
        meter.heard(message);
        metered();
    }
    void setMaximum(qint32 maximum) override { bar.setMaximum(maximum); }
    void setPosition(qint32 position) override { bar.setPosition(position); }
    void advance(qint32 n) override
    {
        bar.advance(n);
        advanced += n;
        meter.bytes(n);
        metered();
    }
    void stepsPlanned(const UpdateSteps &steps) override
    {
        meter.plan(steps);
        metered();
    }
    void stepStarted(UpdateStep step, qint32 bank) override
    {
        meter.start(step, bank);
        metered();
    }
    void stepPolled() override
    {
        meter.poll();
        metered();
    }

    void dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset) override
    {
        // Sector and offset print in decimal, the address in hex: 3, 0x8000 and 256 give "3 0x8000
        // 256".
        lostFrames << QStringLiteral("%1 0x%2 %3").arg(sectorNumber).arg(bankAddress, 0, 16).arg(offset);
    }

    QStringList lines;
    QList<LogMessage> messages;
    QStringList lostFrames; // "sector 0xaddress offset"
    ProgressState bar;
    qint64 advanced = 0;
    // The steps as a front end meters them, and each change with its time
    // (ms, by `clock` when set).
    StepMeter meter;
    std::function<qint64()> clock;
    QList<std::pair<qint64, qint32>> meterTrace;

private:
    void metered()
    {
        if (clock && (meterTrace.isEmpty() || meterTrace.last().second != meter.done()))
            meterTrace.append({clock(), meter.done()});
    }
};

} // namespace quillmar
