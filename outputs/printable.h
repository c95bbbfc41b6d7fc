#pragma once

#include <QString>

namespace quillmar {

// Text from outside (a USB descriptor, a name typed or listed, a board id
// scanned, a record read back) as it may go to a terminal: control
// characters written out (\t, \n, \r, \x1b, ...) and direction overrides as
// \u202e, so that none adds a column, breaks a line, reorders one or changes
// the terminal's state.
QString Printable(const QString &text);

// The same, but tabs and line breaks kept: for a format that quotes them
// itself (CSV), where they are the text a spreadsheet shows.
QString PrintableKeepingLines(const QString &text);

// Whether the text holds a control character (C0, DEL or C1), which no record,
// JSON text or environment variable keeps as it is.
bool HoldsControl(QStringView text);

} // namespace quillmar
