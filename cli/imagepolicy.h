#pragma once

#include "imageformat.h"

#include <QString>

namespace quillmar {

// The warning for a raw load of a record text or an ELF file, naming the option
// that converts it.
QString LookalikeWarning(const QString &fileName, ImageFormat lookalike);

} // namespace quillmar
