/*
 * Holds one RecordsStore behind a lock, so that the thread using it can replace or drop it while
 * another shortens its statements.
 */
#include "recordssink.h"

#include "recordsstore.h"

#include <algorithm>

namespace quillmar {

SinkStore::SinkStore() = default;

SinkStore::~SinkStore() = default;

RecordsStore &SinkStore::make()
{
    std::lock_guard lock(m_lock);
    m_store = std::make_unique<RecordsStore>();
    if (m_hurried)
        m_store->shorten(*m_hurried);
    return *m_store;
}

void SinkStore::reset()
{
    std::lock_guard lock(m_lock);
    m_store.reset();
}

void SinkStore::hurry(std::chrono::milliseconds limit)
{
    std::lock_guard lock(m_lock);
    // The tightest limit wins: 5000 ms and then 8000 ms leaves 5000 for stores made later.
    m_hurried = m_hurried ? std::min(*m_hurried, limit) : limit;
    if (m_store)
        m_store->shorten(limit);
}

void SinkStore::cut()
{
    std::lock_guard lock(m_lock);
    if (m_store)
        m_store->shorten(std::chrono::milliseconds(0));
}

} // namespace quillmar
