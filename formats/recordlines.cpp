/*
 * Splits a record text into lines and decodes their hexadecimal digits for both parsers. A
 * RecordSyntax supplies what differs: the prefix length, the test for a good start and two
 * messages. The parser calls next() until it returns false, and reports the end record itself so
 * that later text is refused.
 */
#include "recordlines.h"

namespace quillmar {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// An oversized text leaves an error behind, so the first next() already fails.
RecordLines::RecordLines(QByteArrayView text, const RecordSyntax &syntax) : m_text(text), m_syntax(syntax)
{
    if (text.size() > kMaxImageText)
        m_error = FormatError{
            0, QStringLiteral("text of %1 bytes is too large (at most %2)").arg(text.size()).arg(kMaxImageText)};
}

// False means either the end of the text or an error; the caller has to ask error() which. The
// first error sticks, and bytes is overwritten by each decoded line.
bool RecordLines::next(QByteArrayView &line, QByteArray &bytes)
{
    if (m_error)
        return false;
    // Blank lines are skipped but still numbered, so messages match the file.
    do {
        if (!nextLine(line))
            return false;
    } while (line.isEmpty());
    if (m_ended)
        m_error = FormatError{m_number, QString::fromLatin1(m_syntax.afterEnd)};
    else if (!m_syntax.startsWell(line))
        m_error = FormatError{m_number, QString::fromLatin1(m_syntax.badStart)};
    else
        m_error = decodeHex(line.sliced(m_syntax.prefix), m_syntax.prefix + 1, bytes);
    return !m_error;
}

bool RecordLines::nextLine(QByteArrayView &line)
{
    // A final line break therefore yields no extra empty line.
    if (m_at >= m_text.size())
        return false;
    qsizetype end = m_text.indexOf('\n', m_at);
    // Fixed before end steps back over a '\r', so that the next line starts past the whole break.
    const qsizetype after = end < 0 ? m_text.size() : end + 1;
    if (end < 0)
        end = m_text.size();
    else if (end > m_at && m_text.at(end - 1) == '\r')
        --end;
    line = m_text.sliced(m_at, end - m_at);
    m_at = after;
    ++m_number;
    return true;
}

std::optional<FormatError> RecordLines::decodeHex(QByteArrayView digits, qsizetype firstColumn, QByteArray &bytes) const
{
    // Rounded up to give an odd last digit a place; the odd length is refused after the loop, so a
    // bad character is named first.
    bytes.resize((digits.size() + 1) / 2);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        const int v = HexValue(digits.at(i));
        if (v < 0) {
            const char c = digits.at(i);
            const QString shown = (c >= 0x21 && c < 0x7F)
                                    ? QStringLiteral("'%1'").arg(QLatin1Char(c))
                                    : QStringLiteral("byte 0x%1").arg(quint8(c), 2, 16, QLatin1Char('0'));
            return FormatError{
                m_number, QStringLiteral("%1 at column %2 is not a hexadecimal digit").arg(shown).arg(firstColumn + i)};
        }
        // The high digit assigns, clearing what the buffer held, and the low one is merged in:
        // "A3" gives 0xA0, then 0xA3.
        if (i % 2 == 0)
            bytes[i / 2] = char(v << 4);
        else
            bytes[i / 2] = char(bytes.at(i / 2) | v);
    }
    if (digits.size() % 2 != 0)
        return FormatError{m_number, QStringLiteral("odd number of hexadecimal digits")};
    return std::nullopt;
}

QString Hex8(quint8 v)
{
    return QString::number(v, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

} // namespace quillmar
