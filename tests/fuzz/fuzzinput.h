#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// Reads a fuzz input as a stream of choices. Past its end every byte reads as
// 0, so short inputs still make whole runs (0 picks "no fault" throughout).
class Input
{
public:
    Input(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint32_t be(int width)
    {
        std::uint32_t v = 0;
        for (int i = 0; i < width; ++i)
            v = (v << 8) | byte();
        return v;
    }
    QByteArray bytes(std::size_t n)
    {
        QByteArray out;
        for (std::size_t i = 0; i < n; ++i)
            out.append(char(byte()));
        return out;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};
