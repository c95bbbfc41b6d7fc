#pragma once

#include "protocol.h"

#include <QString>

#include <optional>

namespace quillmar {

constexpr quint32 kDefaultStartAddress = 0x0800C800;

// Reads a flash start address as the operator types it: leading spaces, then
// a signed 32-bit decimal (a negative one taken as its two's complement) or an
// unsigned 32-bit hexadecimal after "$", "x", "X", "0x" or "0X"; nothing after
// the last digit. Anything else is refused.
std::optional<quint32> ParseStartAddress(const QString &text);

// Why a text was refused: "'<text>' is not a valid integer value".
QString StartAddressRefusal(const QString &text);

// Address as the edit box shows it: 0x800C800.
QString FormatStartAddress(quint32 address);

// True when size bytes from address stay below 2^32, and so does the empty
// bank announced after an image that ends on a bank boundary: otherwise a bank
// address would wrap round to the bottom of the address space.
constexpr bool FitsAddressSpace(quint32 address, quint32 size)
{
    const quint64 end = quint64(address) + size;
    return end < 0x100000000ull || (end == 0x100000000ull && size % BankSize != 0);
}

// Why an image may not be written at an address, or an empty text when it may.
QString AddressRangeRefusal(quint32 address, quint32 size);

} // namespace quillmar
