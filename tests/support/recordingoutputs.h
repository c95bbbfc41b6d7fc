#pragma once

#include "outputs.h"

#include <QStringList>

// Collects what the core reports, with the bar's real rules behind it.
class RecordingOutputs : public Outputs
{
public:
    void LogLine(const QString &text) override { lines << text; }
    void SetMaximum(qint32 maximum) override { bar.setMaximum(maximum); }
    void SetPosition(qint32 position) override { bar.setPosition(position); }
    void Advance(qint32 n) override
    {
        bar.advance(n);
        advanced += n;
    }

    QStringList lines;
    ProgressState bar;
    qint64 advanced = 0;
};
