/*
 * Converts between the written name of a number format and its value, and lays a number out as
 * bytes in that format. ParseNumberFormat and NumberFormatWord are each other's inverse for the
 * formats the parser accepts. EncodeNumber relies on max() to refuse what does not fit and on
 * width() for the size of the binary forms.
 */
#include "numberformat.h"

#include <limits>

namespace quillmar {

int NumberFormat::width() const
{
    switch (kind) {
    case Kind::U32Le:
    case Kind::U32Be:
        return 4;
    case Kind::U64Le:
        return 8;
    case Kind::Ascii:
        return digits;
    }
    return 0;
}

quint64 NumberFormat::max() const
{
    switch (kind) {
    case Kind::U32Le:
    case Kind::U32Be:
        return std::numeric_limits<quint32>::max();
    case Kind::U64Le:
        return std::numeric_limits<quint64>::max();
    case Kind::Ascii:
        break;
    }
    // Twenty nines do not fit 64 bits: the widest form holds every number.
    if (digits >= kMaxDigits)
        return std::numeric_limits<quint64>::max();
    // Builds a row of nines: 3 digits give 9, 99, 999. At most 19 rounds run here, which stays
    // within 64 bits.
    quint64 max = 0;
    for (int i = 0; i < digits; ++i)
        max = max * 10 + 9;
    return max;
}

std::optional<NumberFormat> ParseNumberFormat(const QString &text)
{
    if (text == u"u32le")
        return NumberFormat{NumberFormat::Kind::U32Le};
    if (text == u"u32be")
        return NumberFormat{NumberFormat::Kind::U32Be};
    if (text == u"u64le")
        return NumberFormat{NumberFormat::Kind::U64Le};
    if (!text.startsWith(u"ascii:"))
        return std::nullopt;
    const QString digits = text.mid(6);
    // Plain decimal only: no sign, no spaces, no leading zero.
    if (digits.isEmpty() || digits.size() > 2 || digits.front() == u'0')
        return std::nullopt;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    // One or two digits without a leading zero are left, so toInt cannot fail; the range check
    // below turns away 21 to 99.
    const int n = digits.toInt();
    if (n < 1 || n > NumberFormat::kMaxDigits)
        return std::nullopt;
    return NumberFormat{NumberFormat::Kind::Ascii, n};
}

QString NumberFormatWord(const NumberFormat &format)
{
    switch (format.kind) {
    case NumberFormat::Kind::U32Le:
        return QStringLiteral("u32le");
    case NumberFormat::Kind::U32Be:
        return QStringLiteral("u32be");
    case NumberFormat::Kind::U64Le:
        return QStringLiteral("u64le");
    case NumberFormat::Kind::Ascii:
        break;
    }
    return QStringLiteral("ascii:%1").arg(format.digits);
}

QString NumberFormatForms()
{
    return QStringLiteral("u32le, u32be, u64le or ascii:N (N decimal digits, 1 to %1)").arg(NumberFormat::kMaxDigits);
}

std::optional<QByteArray> EncodeNumber(const NumberFormat &format, quint64 number)
{
    // Must come before the encoding: the byte loops would drop high bits, and rightJustified does
    // not shorten text that is too long.
    if (number > format.max())
        return std::nullopt;
    QByteArray bytes(format.width(), '\0');
    switch (format.kind) {
    case NumberFormat::Kind::U32Le:
    case NumberFormat::Kind::U64Le:
        // Lowest byte first: 0x1234 as u32le becomes 34 12 00 00.
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char((number >> (8 * i)) & 0xFF);
        break;
    case NumberFormat::Kind::U32Be:
        // The same bytes filled from the end: 0x1234 becomes 00 00 12 34.
        for (int i = 0; i < bytes.size(); ++i)
            bytes[bytes.size() - 1 - i] = char((number >> (8 * i)) & 0xFF);
        break;
    case NumberFormat::Kind::Ascii:
        // Replaces the zero bytes with text: 42 in ascii:6 becomes 000042.
        bytes = QByteArray::number(number).rightJustified(format.digits, '0');
        break;
    }
    return bytes;
}

} // namespace quillmar
