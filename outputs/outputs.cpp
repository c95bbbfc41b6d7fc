#include "outputs.h"

#include <algorithm>

namespace quillmar {

void ProgressState::setMaximum(qint32 maximum)
{
    m_maximum = std::max<qint32>(maximum, 0);
    m_position = std::min(m_position, m_maximum);
}

void ProgressState::setPosition(qint32 position)
{
    m_position = std::clamp<qint32>(position, 0, m_maximum);
}

void ProgressState::advance(qint32 n)
{
    // 64-bit sum: a position near INT32_MAX plus n must not wrap round.
    const qint64 next = qint64(m_position) + n;
    m_position = qint32(std::clamp<qint64>(next, 0, m_maximum));
}

} // namespace quillmar
