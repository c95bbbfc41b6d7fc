/*
 * Splits record text into lines and decodes their hexadecimal digits. The next method moves a
 * cursor over text the object does not own and counts lines; decodeHex puts that count into its
 * errors, so it must follow the call that yielded the line.
 */
#include "recordlines.h"

namespace quillmar {

namespace {

int hexValue(char c)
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

bool RecordLines::next(QByteArrayView &line)
{
    if (m_at >= m_text.size())
        return false;
    qsizetype end = m_text.indexOf('\n', m_at);
    // For AB, CR, LF, CD the LF is at 3: the line is bytes 0 to 1 and the next starts at 4.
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
    // Rounded up so that an odd last digit has a byte to land in: 3 digits take 2.
    bytes.resize((digits.size() + 1) / 2);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        const int v = hexValue(digits.at(i));
        if (v < 0) {
            const char c = digits.at(i);
            const QString shown = (c >= 0x21 && c < 0x7F)
                                    ? QStringLiteral("'%1'").arg(QLatin1Char(c))
                                    : QStringLiteral("byte 0x%1").arg(quint8(c), 2, 16, QLatin1Char('0'));
            return FormatError{
                m_number, QStringLiteral("%1 at column %2 is not a hexadecimal digit").arg(shown).arg(firstColumn + i)};
        }
        // The high digit comes first: 3A is stored as 0x30, then OR-ed with 0x0A.
        if (i % 2 == 0)
            bytes[i / 2] = char(v << 4);
        else
            bytes[i / 2] = char(bytes.at(i / 2) | v);
    }
    if (digits.size() % 2 != 0)
        return FormatError{m_number, QStringLiteral("odd number of hexadecimal digits")};
    return std::nullopt;
}

} // namespace quillmar
