#pragma once

#include "recordslocation.h"
#include "recordssink.h"

#include <atomic>

namespace quillmar {

// The records on a PostgreSQL server, and in a local SQLite spool while the
// server cannot be reached (at the start or during a run). The spool's
// records go to the server, oldest first, when it answers again: tried every
// `retryInterval` while records come, and at every flush. While the spool
// holds records, new ones join it, so that a record's completion never
// overtakes its start. On every connection to the server, this host's
// started records whose run is gone are marked interrupted there.
class RecordsServerSink final : public RecordsSink
{
public:
    RecordsServerSink(RecordsLocation server, QString spoolPath, std::chrono::milliseconds retryInterval,
                      RecordsNotice notice);

    bool open(QString *error) override;
    bool store(const FlashRecord &record) override;
    std::optional<Clock::time_point> retryAt() const override;
    void retry() override;
    void close() override;

    bool spooling() const override { return m_spooling; }
    void hurry(std::chrono::milliseconds limit) override;
    void giveUp() override;

private:
    bool reconnect();
    bool openSpool(QString *error);
    void startSpooling(const QString &reason);

    const RecordsLocation m_location;
    const QString m_spoolPath;
    const std::chrono::milliseconds m_retryInterval;
    const RecordsNotice m_notice;

    SinkStore m_server;
    SinkStore m_spool; // open while needed
    std::atomic<bool> m_spooling{false};
    std::atomic<bool> m_givenUp{false}; // the server is not tried again
    Clock::time_point m_nextTry;
    bool m_spoolNoticed = false;
    QString m_host;
    QString m_lastReason; // why the server was last out of reach
};

} // namespace quillmar
