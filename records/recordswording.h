#pragma once

#include <QString>

namespace quillmar {

// What the command line and the station window both say when the records
// cannot be kept, in the same words. where: the store as a person may see it
// (RecordsLocation::displayText), why: the reason with any password hidden;
// both are shown with their control characters written out (Printable).

// Records were asked for (an option, QUILLMAR_RECORDS, a profile): an update
// off the record is what asking prevents, so nothing is done. without: how
// this front end updates without records ("--no-records updates without
// them").
QString RecordsRefusal(const QString &where, const QString &why, const QString &without);

// The default store: a machine without a writable home still flashes.
QString RecordsWarning(const QString &where, const QString &why);

} // namespace quillmar
