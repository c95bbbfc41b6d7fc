/*
 * Formats the two messages for records that cannot be kept; one arg() call fills every place, so a
 * %2 inside a path stays text.
 */
#include "recordswording.h"

namespace quillmar {

QString RecordsRefusal(const QString &where, const QString &why, const QString &without)
{
    return QStringLiteral("cannot keep records at %1: %2; nothing done (%3)").arg(where, why, without);
}

QString RecordsWarning(const QString &where, const QString &why)
{
    return QStringLiteral("warning: cannot keep records at %1: %2; updating without them").arg(where, why);
}

} // namespace quillmar
