#include "imagepolicy.h"

namespace quillmar {

QString LookalikeWarning(const QString &fileName, ImageFormat lookalike)
{
    return QStringLiteral("%1 is %2 text but is loaded as raw bytes; use --format %3 (or auto) to convert it")
        .arg(fileName, ImageFormatName(lookalike), ImageFormatWord(lookalike));
}

std::variant<quint32, QString> ResolveStartAddress(std::optional<quint32> fromFile, std::optional<quint32> given,
                                                   quint32 fallback)
{
    if (fromFile && given && *fromFile != *given)
        return QStringLiteral("--address 0x%1 disagrees with the image's own start address 0x%2")
            .arg(QString::number(*given, 16).toUpper(), QString::number(*fromFile, 16).toUpper());
    return given.value_or(fromFile.value_or(fallback));
}

} // namespace quillmar
