#pragma once

#include "attemptreport.h"
#include "slotevents.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace quillmar {

// The JSON Lines every front end and the result hook write alike.

// One line: {"event":EVENT, ...fields}, "event" first.
QByteArray EventLine(const QString &event, const QJsonObject &fields);

// A result's fields: the attempt, how it ended, its record's id ("record",
// when it has one) and why it failed ("detail").
QJsonObject ResultFields(const AttemptReport &report, bool final);

// A board's numbers in the automatic loop: its slot, its place in the run
// and on its slot, the id its trigger gave it and the serial number in its
// flash.
QJsonObject BoardFields(const QString &slot, const BoardTicket &board);

} // namespace quillmar
