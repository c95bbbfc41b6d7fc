#pragma once

#include <QtGlobal>

namespace quillmar {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final xor.
// The one checksum of the tool: the image's, and the boot loader's check.
quint16 Crc16(const quint8 *data, quint32 length);

// Continues a CRC over more bytes; Crc16(d, n) == Crc16Update(0xFFFF, d, n).
quint16 Crc16Update(quint16 crc, const quint8 *data, quint32 length);

} // namespace quillmar
