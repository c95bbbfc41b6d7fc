#pragma once

#include "flashrecord.h"
#include "recordslocation.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quillmar {

class RecordsStore;

// Writes the records of one process through one thread that owns the
// database connection. Updates only enqueue: started() and completed() take a
// lock long enough to append to a queue and never wait for the database, so
// no record delays an update's protocol timing, however slow the store.
//
// A PostgreSQL server that cannot be reached (at the start or during a run)
// sends the records to a local SQLite spool instead; they go to the server,
// oldest first, when it answers again (tried every `retryInterval` while
// records come, and at flush()), and every write is idempotent by the
// record's id, so each arrives once. While the spool holds records, new ones
// join it, so that a record's completion never overtakes its start.
//
// On opening (and on every reconnection to the server), started records of
// this host whose run is gone are marked interrupted (RecordsStore::
// markInterrupted).
class RecordsWriter
{
public:
    // Said once when the records go to the spool, once when it has been
    // emptied, and for a record that could not be kept anywhere. Called on
    // the writer's thread.
    using Notice = std::function<void(const QString &)>;

    struct Settings
    {
        RecordsLocation location;
        QString spoolPath; // Postgres only; empty: DefaultSpoolPath(location)
        Notice notice;
        std::chrono::milliseconds retryInterval{5000};
    };

    explicit RecordsWriter(Settings settings);
    ~RecordsWriter(); // flush(), then the thread ends
    RecordsWriter(const RecordsWriter &) = delete;
    RecordsWriter &operator=(const RecordsWriter &) = delete;

    // Waits for the opening. False with the reason when no record can be
    // kept at all (an SQLite file that cannot be written, and for a server,
    // a spool that cannot be written either); the records given are then
    // dropped. A server that cannot be reached is not a failure: the records
    // are spooled.
    bool waitOpened(QString *error);

    // Before the first request goes to the device, and when the update ends.
    void started(const FlashRecord &record) { enqueue(record); }
    void completed(const FlashRecord &record) { enqueue(record); }

    // Waits until everything enqueued so far is stored (on the server or in
    // the spool); with records spooled, tries the server once more.
    void flush();

    // Whether records are going to the spool now.
    bool spooling() const;

private:
    struct Job
    {
        FlashRecord record;
        quint64 ticket = 0;
        bool flush = false;
    };

    void enqueue(const FlashRecord &record);
    void run();
    void openStores();
    void store(const FlashRecord &record);
    bool reconnect();
    bool openSpool(QString *error);
    void startSpooling(const QString &reason);
    void setSpooling(bool on);
    void say(const QString &text) const;

    const Settings m_settings;
    const bool m_server;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<Job> m_queue;
    quint64 m_issued = 0;   // tickets of flush requests given out
    quint64 m_finished = 0; // the last flush ticket done
    bool m_opened = false;
    bool m_stop = false;
    bool m_spooling = false;
    QString m_openError;

    // The writer thread's own.
    std::unique_ptr<RecordsStore> m_main;  // the file, or the server
    std::unique_ptr<RecordsStore> m_spool; // open while needed
    std::chrono::steady_clock::time_point m_nextTry;
    bool m_spoolNoticed = false;
    QString m_host;
    QString m_lastReason; // why the server was last out of reach

    std::thread m_thread;
};

} // namespace quillmar
