/*
 * Words the warning for a file loaded raw though it looks like ELF or record text; ELF has its own
 * sentence, the others insert the format's name and option word.
 */
#include "imagepolicy.h"

namespace quillmar {

QString LookalikeWarning(const QString &fileName, ImageFormat lookalike)
{
    if (lookalike == ImageFormat::Elf)
        return QStringLiteral(
                   "%1 is an ELF file but --format bin loads it as raw bytes, headers and all; use "
                   "--format elf or auto to read it")
            .arg(fileName);
    return QStringLiteral("%1 is %2 text but --format bin loads it as raw bytes; use --format %3 or auto to convert it")
        .arg(fileName, ImageFormatName(lookalike), ImageFormatWord(lookalike));
}

} // namespace quillmar
