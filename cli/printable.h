#pragma once

#include <QString>

namespace quillmar {

// Text from outside (a USB descriptor, a name typed or listed) as it may go to
// a terminal: control characters written out (\t, \n, \r, \x1b, ...) and
// direction overrides as \u202e, so that none adds a column, breaks a line,
// reorders one or changes the terminal's state.
QString Printable(const QString &text);

} // namespace quillmar
