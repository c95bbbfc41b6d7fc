/*
 * Follows adapters coming and going on a worker thread: watch() keeps the working list, and tell()
 * posts a copy to the object's own thread, where m_present is replaced before changed() is
 * emitted, so m_present needs no lock.
 */
#include "presencewatch.h"

#include <algorithm>

namespace quillmar {

PresenceWatch::PresenceWatch(QObject *parent) : QObject(parent)
{
    m_thread.reset(QThread::create([this] { watch(); }));
    m_thread->start();
}

// The flag is set before the wake, so the woken loop sees it and ends; the wait keeps the members
// alive until then.
PresenceWatch::~PresenceWatch()
{
    m_stopping = true;
    m_watch.wake();
    m_thread->wait();
}

void PresenceWatch::watch()
{
    if (!m_watch.start())
        return;
    QList<AdapterSeen> present = m_watch.present();
    tell(present);
    while (!m_stopping) {
        const QList<AdapterSeen> changes = m_watch.next(std::chrono::milliseconds(1000));
        if (changes.isEmpty())
            continue;
        for (const AdapterSeen &change : changes) {
            // Dropping the device's old entry first keeps a device reported twice from being
            // listed twice; a removal stops there.
            present.removeIf([&change](const AdapterSeen &a) { return a.device == change.device; });
            if (change.change != AdapterSeen::Change::Removed)
                present << change;
        }
        std::sort(present.begin(), present.end(),
                  [](const AdapterSeen &a, const AdapterSeen &b) { return a.portName < b.portName; });
        tell(present);
    }
}

void PresenceWatch::tell(const QList<AdapterSeen> &present)
{
    // The list goes over by value: the window's copy is the window's alone.
    QMetaObject::invokeMethod(
        this,
        [this, present] {
            m_present = present;
            emit changed();
        },
        Qt::QueuedConnection);
}

} // namespace quillmar
