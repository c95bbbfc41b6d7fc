#pragma once

#include "imageformat.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace quillmar {

// Walks a record text line by line. Lines end in LF or CRLF; the line number
// is 1-based and a text ending in LF has no extra empty line after it.
class RecordLines
{
public:
    explicit RecordLines(QByteArrayView text) : m_text(text) {}

    // The next line without its ending; false after the last one.
    bool next(QByteArrayView &line);
    qsizetype number() const { return m_number; }

    // Reads pairs of hexadecimal digits (either case) into bytes; the error
    // names the 1-based column of the first bad digit, given where digits starts.
    std::optional<FormatError> decodeHex(QByteArrayView digits, qsizetype firstColumn, QByteArray &bytes) const;

private:
    QByteArrayView m_text;
    qsizetype m_at = 0;
    qsizetype m_number = 0;
};

} // namespace quillmar
