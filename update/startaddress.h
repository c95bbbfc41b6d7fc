#pragma once

#include <QString>

#include <optional>

constexpr quint32 DefaultStartAddress = 0x0800C800;

// Reads a flash start address as the operator types it: leading spaces, then
// a signed 32-bit decimal (a negative one taken as its two's complement) or an
// unsigned 32-bit hexadecimal after "$", "x", "X", "0x" or "0X"; nothing after
// the last digit. Anything else is refused.
std::optional<quint32> ParseStartAddress(const QString &text);

// Why a text was refused: "'<text>' is not a valid integer value".
QString StartAddressRefusal(const QString &text);

// Address as the edit box shows it: 0x800C800.
QString FormatStartAddress(quint32 address);
