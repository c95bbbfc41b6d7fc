#pragma once

#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QVariant>

namespace quillmar {

// One value a log line shows, under a name of its own ("bytes", "address"),
// so that a script reads the number and not the sentence around it.
struct LogField
{
    QLatin1StringView name;
    QVariant value;
};

// A log line as the update core and the image load report it: a stable code
// for machines, the text in the language the run speaks, and its values.
struct LogMessage
{
    QLatin1StringView code{};
    QString text{};
    QList<LogField> fields{};
};

} // namespace quillmar
