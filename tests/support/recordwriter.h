#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>

// Writes record texts for the tests, independently of the parsers: Intel HEX
// and S-record lines with correct counts and checksums, for whatever fields
// the test puts in them.
namespace recordwriter {

inline QByteArray HexByte(quint8 b)
{
    return QByteArray::number(b, 16).toUpper().rightJustified(2, '0');
}

// ":" count, 16-bit offset, type, data, two's-complement checksum.
inline QByteArray Ihex(quint8 type, quint16 offset, QByteArrayView data)
{
    QByteArray raw;
    raw.append(char(data.size()));
    raw.append(char(offset >> 8));
    raw.append(char(offset));
    raw.append(char(type));
    raw.append(data);
    quint8 sum = 0;
    for (char c : raw)
        sum += quint8(c);
    raw.append(char(quint8(-sum)));
    return ':' + raw.toHex().toUpper();
}

inline QByteArray IhexBase(quint8 type, quint16 value)
{
    const char v[2] = {char(value >> 8), char(value)};
    return Ihex(type, 0, QByteArrayView(v, 2));
}

inline QByteArray IhexEnd()
{
    return Ihex(1, 0, {});
}

// A whole Intel HEX text of bytes at an address: its upper half (type 4),
// 16 bytes a record, the end. Within one 64 KiB segment.
inline QByteArray IhexImage(QByteArrayView bytes, quint32 address)
{
    QByteArray text = IhexBase(4, quint16(address >> 16)) + '\n';
    for (qsizetype at = 0; at < bytes.size(); at += 16)
        text += Ihex(0, quint16((address & 0xFFFF) + at), bytes.sliced(at, std::min<qsizetype>(16, bytes.size() - at)))
              + '\n';
    return text + IhexEnd() + '\n';
}

// "S" type, count, address of `width` bytes, data, ones'-complement checksum.
inline QByteArray Srec(int type, quint32 address, int width, QByteArrayView data)
{
    QByteArray raw;
    raw.append(char(width + data.size() + 1));
    for (int i = width - 1; i >= 0; --i)
        raw.append(char(address >> (8 * i)));
    raw.append(data);
    quint8 sum = 0;
    for (char c : raw)
        sum += quint8(c);
    raw.append(char(quint8(~sum)));
    return 'S' + QByteArray::number(type) + raw.toHex().toUpper();
}

} // namespace recordwriter
