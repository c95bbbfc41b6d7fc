#pragma once

#include "options.h"
#include "recordsquery.h"
#include "runplan.h"

#include <QString>

#include <optional>
#include <variant>

namespace quillmar {

// --no-records, else --records, else the environment's QUILLMAR_RECORDS, else
// the default file (see the station's ChooseRecords).
std::variant<RecordsChoice, QString> ChooseRecords(const FlashOptions &options,
                                                   const std::optional<QString> &environment);

// Overwrites with '*' the password of a postgresql:// URI given to --records
// in the process's own arguments (argv, as main got it), so that ps and
// /proc/PID/cmdline no longer show it once the options have been read: they
// keep their own copy. Whatever else the arguments hold is left as it is.
void HideRecordsPassword(int argc, char *argv[]);

// Said once on stderr when the records' URI carries a password, wherever it
// came from (an option, QUILLMAR_RECORDS, a profile).
QString RecordsPasswordWarning();

// The image path as a record keeps it: absolute, so that records made from
// different folders agree.
QString RecordedImagePath(const QString &image);

// What --image names: an existing file by the SHA-256 of the bytes an update
// would send (read as --format says), else 1 to 4 hex digits (0x optional) a
// CRC-16, else the recorded image path. Sets the filter's image fields, or
// returns why the file cannot be read (a device, a FIFO or a folder is no
// image, nor a path a record names).
std::optional<QString> SetImageFilter(RecordsFilter &filter, const QString &image, ImageFormat format);

// What a path that exists and is not a regular file is ("a FIFO, not a
// regular file"), told without opening it: a FIFO's open would wait for a
// writer. Nothing for a regular file or none at all.
std::optional<QString> NotRegularFile(const QString &path);

} // namespace quillmar
