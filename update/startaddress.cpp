#include "startaddress.h"

namespace quillmar {

namespace {

int DigitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int v = -1;
    if (u >= '0' && u <= '9')
        v = u - '0';
    else if (u >= 'a' && u <= 'f')
        v = u - 'a' + 10;
    else if (u >= 'A' && u <= 'F')
        v = u - 'A' + 10;
    return v < base ? v : -1;
}

// Reads the whole of `digits` as a number; stops early once the value passes
// `limit`, since nothing larger can be accepted anyway.
std::optional<quint64> ReadDigits(QStringView digits, int base, quint64 limit)
{
    if (digits.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (QChar c : digits) {
        const int d = DigitValue(c, base);
        if (d < 0)
            return std::nullopt;
        value = value * quint64(base) + quint64(d);
        if (value > limit)
            return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<quint32> ParseStartAddress(const QString &text)
{
    QStringView rest(text);
    while (rest.startsWith(u' '))
        rest = rest.mid(1);

    for (QStringView prefix : {u"0x", u"0X", u"$", u"x", u"X"}) {
        if (rest.startsWith(prefix)) {
            const auto value = ReadDigits(rest.mid(prefix.size()), 16, 0xFFFFFFFFull);
            if (value)
                return quint32(*value);
            // "0x" with no hex digits after it is no decimal either.
            return std::nullopt;
        }
    }

    bool negative = false;
    if (rest.startsWith(u'-') || rest.startsWith(u'+')) {
        negative = rest.front() == u'-';
        rest = rest.mid(1);
    }
    const auto value = ReadDigits(rest, 10, negative ? 2147483648ull : 2147483647ull);
    if (!value)
        return std::nullopt;
    return negative ? quint32(0u - quint32(*value)) : quint32(*value);
}

QString StartAddressRefusal(const QString &text)
{
    return QStringLiteral("'%1' is not a valid integer value").arg(text);
}

QString FormatStartAddress(quint32 address)
{
    return QStringLiteral("0x") + QString::number(address, 16).toUpper();
}

QString AddressRangeRefusal(quint32 address, quint32 size)
{
    if (FitsAddressSpace(address, size))
        return {};
    if (quint64(address) + size == 0x100000000ull)
        return QStringLiteral(
                   "An image of %1 bytes at %2 ends on a bank boundary at the end of the 32-bit address "
                   "space: the empty bank that follows it would lie at 0x100000000")
            .arg(size)
            .arg(FormatStartAddress(address));
    return QStringLiteral("An image of %1 bytes at %2 runs past the end of the 32-bit address space (0xFFFFFFFF)")
        .arg(size)
        .arg(FormatStartAddress(address));
}

} // namespace quillmar
