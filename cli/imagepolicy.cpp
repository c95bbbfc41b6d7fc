/*
 * Fills the warning with one arg() call, so a "%2" in the file name stays as written.
 */
#include "imagepolicy.h"

namespace quillmar {

QString LookalikeWarning(const QString &fileName, ImageFormat lookalike)
{
    return QStringLiteral("%1 is %2 text but --format bin loads it as raw bytes; use --format %3 or auto to convert it")
        .arg(fileName, ImageFormatName(lookalike), ImageFormatWord(lookalike));
}

} // namespace quillmar
