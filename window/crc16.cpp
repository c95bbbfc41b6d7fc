#include "crc16.h"

#include <array>

namespace quillmar {

namespace {

constexpr quint16 kPolynomial = 0xA001;
constexpr int kSlices = 16;

using Tables = std::array<std::array<quint16, 256>, kSlices>;

// Slice-by-16: table k gives the effect of a byte followed by k zero bytes, so
// sixteen look-ups advance the register by sixteen bytes at once.
constexpr Tables MakeTables()
{
    Tables t{};
    for (unsigned b = 0; b < 256; ++b) {
        quint16 crc = quint16(b);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ kPolynomial) : quint16(crc >> 1);
        t[0][b] = crc;
    }
    for (int k = 1; k < kSlices; ++k)
        for (unsigned b = 0; b < 256; ++b)
            t[k][b] = quint16((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
    return t;
}

constexpr Tables kTables = MakeTables();

} // namespace

quint16 Crc16Update(quint16 crc, const quint8 *data, quint32 length)
{
    const auto &t = kTables;
    while (length >= kSlices) {
        const unsigned lo = (crc ^ data[0]) & 0xFF;
        const unsigned hi = ((crc >> 8) ^ data[1]) & 0xFF;
        crc = t[15][lo] ^ t[14][hi] ^ t[13][data[2]] ^ t[12][data[3]] ^ t[11][data[4]] ^ t[10][data[5]] ^ t[9][data[6]]
            ^ t[8][data[7]] ^ t[7][data[8]] ^ t[6][data[9]] ^ t[5][data[10]] ^ t[4][data[11]] ^ t[3][data[12]]
            ^ t[2][data[13]] ^ t[1][data[14]] ^ t[0][data[15]];
        data += kSlices;
        length -= kSlices;
    }
    while (length--)
        crc = quint16((crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF]);
    return crc;
}

quint16 Crc16(const quint8 *data, quint32 length)
{
    return Crc16Update(0xFFFF, data, length);
}

} // namespace quillmar
