/*
 * Collects data records and merges them into one block of bytes. add() only stores, so records may
 * come in any order and address faults surface in build(), which measures the range, checks it
 * against the storage and then copies chunk by chunk in text order.
 */
#include "recordimage.h"

#include "image.h"

#include <QBitArray>

#include <algorithm>

namespace quillmar {

namespace {

// One past the last 32-bit address, hence the 64-bit type.
constexpr quint64 kAddressSpace = quint64(1) << 32;

QString Hex32(quint64 address)
{
    return QStringLiteral("0x") + QString::number(address, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

} // namespace

void RecordImage::add(quint64 address, QByteArrayView data, qsizetype line)
{
    // An empty chunk would stretch the range to its address without giving any byte.
    if (data.isEmpty())
        return;
    // The offset is the size before the append, so these two steps must keep their order.
    m_chunks.push_back(Chunk{address, m_data.size(), data.size(), line});
    m_data.append(data);
}

const RecordImage::Chunk *RecordImage::ownerOf(quint64 address, std::size_t before) const
{
    // A linear search, run only once a conflict is certain.
    for (std::size_t i = 0; i < before; ++i)
        if (address >= m_chunks[i].address && address < m_chunks[i].address + quint64(m_chunks[i].size))
            return &m_chunks[i];
    return nullptr;
}

ConversionResult RecordImage::build() const
{
    if (m_chunks.empty())
        return FormatError{0, QStringLiteral("no data records")};

    quint64 low = kAddressSpace, high = 0; // high: one past the last byte
    for (const Chunk &c : m_chunks) {
        const quint64 end = c.address + quint64(c.size);
        // An end equal to the limit is fine: that chunk's last byte is at 0xFFFFFFFF.
        if (end > kAddressSpace)
            return FormatError{c.line, QStringLiteral("data runs past address 0xFFFFFFFF")};
        low = std::min(low, c.address);
        high = std::max(high, end);
    }
    const quint64 span = high - low;
    // Tested before allocating: single bytes at 0 and 0xFFFFFFFF would otherwise ask for 4 GiB.
    if (span > Image::kCapacity)
        return FormatError{0, QStringLiteral("data spans %1 bytes, from %2 to %3 (at most %4)")
                                  .arg(span)
                                  .arg(Hex32(low), Hex32(high - 1))
                                  .arg(Image::kCapacity)};

    ConvertedImage image;
    image.address = quint32(low);
    image.bytes = QByteArray(qsizetype(span), kGapFill);
    // Tells a written 0xFF from gap filler, which the bytes alone cannot.
    QBitArray written{qsizetype(span)};
    for (std::size_t i = 0; i < m_chunks.size(); ++i) {
        const Chunk &c = m_chunks[i];
        const qsizetype at = qsizetype(c.address - low);
        for (qsizetype k = 0; k < c.size; ++k) {
            const char b = m_data.at(c.offset + k);
            // Overlaps with equal bytes pass, so a repeated record does no harm.
            if (written.testBit(at + k) && image.bytes.at(at + k) != b) {
                const Chunk *earlier = ownerOf(c.address + quint64(k), i);
                return FormatError{c.line, QStringLiteral("data at %1 differs from that of line %2")
                                               .arg(Hex32(c.address + quint64(k)))
                                               .arg(earlier ? earlier->line : 0)};
            }
            image.bytes[at + k] = b;
            written.setBit(at + k);
        }
    }
    return image;
}

} // namespace quillmar
