#pragma once

#include "imageformat.h"

#include <QString>

#include <optional>
#include <variant>

namespace quillmar {

// The warning for a raw load of a record text, naming the option that converts it.
QString LookalikeWarning(const QString &fileName, ImageFormat lookalike);

// The flash address for a load: the file's own unless one was given; when both
// are there they must be equal, otherwise the message says why not.
std::variant<quint32, QString> ResolveStartAddress(std::optional<quint32> fromFile, std::optional<quint32> given,
                                                   quint32 fallback);

} // namespace quillmar
