#pragma once

#include "flashoutputs.h"

class QJsonObject;

namespace quillmar {

// JSON Lines on stdout in place of the log: every log line (its Russian text
// kept whole), the port, progress by whole percents, and one result per attempt.
class JsonOutputs : public FlashOutputs
{
public:
    using FlashOutputs::FlashOutputs;

    void LogLine(const QString &text) override;
    void portOpened(const QString &portName) override;
    void imageLoaded(const Image &image) override;
    void attemptEnded(const AttemptReport &report, bool retrying) override;

    // One line: {"event":EVENT, ...fields}.
    static QByteArray line(const QString &event, const QJsonObject &fields);

protected:
    void progressed(qint32 done, qint32 total) override;

private:
    void emitEvent(const QString &event, QJsonObject fields);
};

} // namespace quillmar
