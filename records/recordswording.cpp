#include "recordswording.h"

#include "printable.h"

namespace quillmar {

QString RecordsRefusal(const QString &where, const QString &why, const QString &without)
{
    // Both come from outside (a path typed, a driver's words): written out.
    return QStringLiteral("cannot keep records at %1: %2; nothing done (%3)")
        .arg(Printable(where), Printable(why), without);
}

QString RecordsWarning(const QString &where, const QString &why)
{
    return QStringLiteral("warning: cannot keep records at %1: %2; updating without them")
        .arg(Printable(where), Printable(why));
}

} // namespace quillmar
