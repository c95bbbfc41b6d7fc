#pragma once

#include "flashoutputs.h"

#include <QJsonObject>

namespace quillmar {

// JSON Lines on stdout in place of the log: every log line (its Russian text
// kept whole), the port, progress by whole percents, and one result per attempt.
class JsonOutputs : public FlashOutputs
{
public:
    using FlashOutputs::FlashOutputs;

    void LogLine(const LogMessage &message) override;
    void portOpened(const QString &portName) override;
    void imageLoaded(const Image &image) override;
    void attemptEnded(const AttemptReport &report, bool retrying) override;

    // One line: {"event":EVENT, ...fields}.
    static QByteArray line(const QString &event, const QJsonObject &fields);

    // Further fields every result carries from now on (the board's numbers in
    // the automatic loop).
    void setResultFields(const QJsonObject &fields);
    // An event of the caller's own (quiet: none).
    void event(const QString &name, const QJsonObject &fields);

protected:
    void progressed(qint32 done, qint32 total) override;
    // {"event":"step","step":"erase","percent":17.5}: the share of the
    // update's steps done as the step starts; "bank" for a bank's steps.
    void stepped(const PlannedStep &step, qint32 done) override;

private:
    void emitEvent(const QString &event, QJsonObject fields);

    QJsonObject m_resultFields;
};

} // namespace quillmar
