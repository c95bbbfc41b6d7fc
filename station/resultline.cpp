/*
 * Builds the JSON that reports a run: ResultFields and BoardFields each gather values into an
 * object, and EventLine serialises such an object behind its event's name. None of them keeps
 * state between calls. A record id, a board id or a number that is not there is left out, not
 * written as null.
 */
#include "resultline.h"

#include "flashrecord.h"

#include <QJsonDocument>

#include <cmath>

namespace quillmar {

QByteArray EventLine(const QString &event, const QJsonObject &fields)
{
    // QJsonObject keeps its keys sorted; readers of a stream look at "event"
    // first, so it is put in front of the rest by hand.
    const QByteArray rest = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    // Both texts are compact, so dropping the head's closing brace and the rest's opening one lets
    // a comma join them: {"event":"x"} and {"port":"p"} give {"event":"x","port":"p"}. The fields
    // must hold no "event" of their own, or the key would appear twice.
    const QByteArray head = QJsonDocument(QJsonObject{{QStringLiteral("event"), event}}).toJson(QJsonDocument::Compact);
    // With no fields the join would leave a comma before the closing brace.
    if (fields.isEmpty())
        return head;
    return head.chopped(1) + ',' + rest.mid(1);
}

QJsonObject ResultFields(const AttemptReport &report, bool final)
{
    // Seconds keep three decimals: 1.23456 becomes 1235 / 1000, so 1.235.
    QJsonObject fields{{QStringLiteral("port"), report.port},
                       {QStringLiteral("serial"), report.serial},
                       {QStringLiteral("outcome"), QString(OutcomeWord(report.outcome))},
                       {QStringLiteral("ok"), report.outcome == UpdateOutcome::Flashed},
                       {QStringLiteral("seconds"), std::round(report.seconds * 1000) / 1000},
                       {QStringLiteral("attempt"), report.attempt},
                       {QStringLiteral("final"), final},
                       {QStringLiteral("detail"), report.cause}};
    if (report.recorded)
        fields.insert(QStringLiteral("recorded"), *report.recorded);
    if (report.record)
        fields.insert(QStringLiteral("record"), report.record->id);
    return fields;
}

QJsonObject BoardFields(const QString &slot, const BoardTicket &board)
{
    QJsonObject fields{{QStringLiteral("slot"), slot},
                       {QStringLiteral("board"), board.inRun},
                       {QStringLiteral("slot_board"), board.onSlot}};
    if (!board.id.isEmpty())
        fields.insert(QStringLiteral("board_id"), board.id);
    // A number past 2^53 would lose digits as a JSON number.
    if (board.number)
        fields.insert(QStringLiteral("number"), *board.number <= (quint64(1) << 53)
                                                    ? QJsonValue(qint64(*board.number))
                                                    : QJsonValue(QString::number(*board.number)));
    return fields;
}

} // namespace quillmar
