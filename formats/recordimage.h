#pragma once

#include "imageformat.h"

#include <QByteArray>
#include <QByteArrayView>

#include <vector>

namespace quillmar {

// Gathers the data records of a text in any order and lays them out as one
// image; overlaps with different bytes, data past the 32-bit address space and
// spans larger than the image storage are refused.
class RecordImage
{
public:
    void add(quint64 address, QByteArrayView data, qsizetype line);
    ConversionResult build() const;

private:
    struct Chunk
    {
        quint64 address;
        qsizetype offset; // into m_data
        qsizetype size;
        qsizetype line;
    };

    // The earliest chunk before `before` that holds `address`, for naming it.
    const Chunk *ownerOf(quint64 address, std::size_t before) const;

    std::vector<Chunk> m_chunks;
    QByteArray m_data;
};

} // namespace quillmar
