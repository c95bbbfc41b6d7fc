#pragma once

#include "imageformat.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace quillmar {

// How one record format's lines begin, for the walk both readers share.
struct RecordSyntax
{
    // Characters before the hexadecimal digits: 1 for ':', 2 for "S1".
    qsizetype prefix;
    // Whether a line begins as a record of the format.
    bool (*startsWell)(QByteArrayView line);
    // The complaints for a line that does not, and for a record after the last.
    const char *badStart;
    const char *afterEnd;
};

// Walks a record text record by record. Lines end in LF or CRLF; the line
// number is 1-based and a text ending in LF has no extra empty line after it.
// Blank lines are skipped; a text over kMaxImageText is refused unread.
class RecordLines
{
public:
    RecordLines(QByteArrayView text, const RecordSyntax &syntax);

    // The next record: its line, and the bytes its hexadecimal digits spell.
    // False after the last one, or at a fault, which error() then holds: a
    // record after endReached(), a line that starts wrongly, a bad digit.
    bool next(QByteArrayView &line, QByteArray &bytes);
    qsizetype number() const { return m_number; }
    const std::optional<FormatError> &error() const { return m_error; }

    // The record that ends the text was read; only blank lines may follow.
    void endReached() { m_ended = true; }
    bool ended() const { return m_ended; }

private:
    bool nextLine(QByteArrayView &line);
    // Reads pairs of hexadecimal digits (either case) into bytes; the error
    // names the 1-based column of the first bad digit, given where digits starts.
    std::optional<FormatError> decodeHex(QByteArrayView digits, qsizetype firstColumn, QByteArray &bytes) const;

    QByteArrayView m_text;
    const RecordSyntax &m_syntax;
    qsizetype m_at = 0;
    qsizetype m_number = 0;
    bool m_ended = false;
    std::optional<FormatError> m_error;
};

// A byte as two upper-case hexadecimal digits, for messages.
QString Hex8(quint8 v);

} // namespace quillmar
