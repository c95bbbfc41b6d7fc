/*
 * Test double for the core's reporting: log lines and lost frames pile up in lists, while progress
 * calls go on to a ProgressState, so a test can inspect both afterwards.
 */
#pragma once

#include "outputs.h"

#include <QStringList>

namespace quillmar {

// Collects what the core reports, with the bar's real rules behind it.
class RecordingOutputs : public Outputs
{
public:
    void LogLine(const LogMessage &message) override
    {
        lines << message.text;
        messages << message;
    }
    void setMaximum(qint32 maximum) override { bar.setMaximum(maximum); }
    void setPosition(qint32 position) override { bar.setPosition(position); }
    void advance(qint32 n) override
    {
        bar.advance(n);
        advanced += n;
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
    // Raw sum of the advance() steps, kept apart from bar; setPosition() leaves it unchanged.
    qint64 advanced = 0;
};

} // namespace quillmar
