#pragma once

#include "hotplugwatch.h"

#include <QList>
#include <QObject>
#include <QThread>

#include <atomic>
#include <memory>

namespace quillmar {

// The adapters plugged in, kept current from udev's events on a thread of
// its own, so that the tiles show before Start which slots have an adapter.
class PresenceWatch : public QObject
{
    Q_OBJECT

public:
    explicit PresenceWatch(QObject *parent = nullptr);
    ~PresenceWatch() override;
    PresenceWatch(const PresenceWatch &) = delete;
    PresenceWatch &operator=(const PresenceWatch &) = delete;

    // On the window's thread: the adapters as last heard of.
    const QList<AdapterSeen> &present() const { return m_present; }

signals:
    void changed();

private:
    void watch();
    void tell(const QList<AdapterSeen> &present);

    QList<AdapterSeen> m_present;
    HotplugWatch m_watch;
    std::atomic<bool> m_stopping{false};
    std::unique_ptr<QThread> m_thread;
};

} // namespace quillmar
