#pragma once

#include "flashrecord.h"
#include "recordslocation.h"
#include "recordssink.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <QSet>

namespace quillmar {

// Writes the records of one process through one thread that owns the
// database connection. Updates only enqueue: started() and completed() take a
// lock long enough to append to a queue and never wait for the database, so
// no record delays an update's protocol timing, however slow the store.
//
// The records go to an SQLite file (RecordsFileSink) or to a PostgreSQL
// server, and to a local SQLite spool while the server cannot be reached
// (RecordsServerSink); every write is idempotent by the record's id, so each
// arrives once.
//
// On opening (and on every reconnection to the server), started records of
// this host whose run is gone are marked interrupted (RecordsStore::
// markInterrupted).
//
// A record is kept once it is in the file, on the server or in the spool; one
// that none of them took (a file locked past the busy time-out, a full disk)
// is not, and the run says so (notKept()). Nothing waits without end: every
// statement has its time-out (RecordsStore), a stop signal shortens them all
// (hurry()), and finish() gives the writer a bounded time, after which a
// server still not answering counts as down and the records left go to the
// spool.
class RecordsWriter
{
public:
    // How long finish() waits before the server counts as down; longer than
    // one statement may take, so that a slow but working store still gets
    // every record.
    static constexpr std::chrono::milliseconds kEndWait{9000};
    // How long waitKept() waits for a record's fate.
    static constexpr std::chrono::milliseconds kKeptWait{10000};
    // Every statement's limit once a stop signal came.
    static constexpr std::chrono::milliseconds kHurriedLimit{300};

    // Said once when the records go to the spool, once when it has been
    // emptied, and for a record that could not be kept anywhere. Called on
    // the writer's thread.
    using Notice = RecordsNotice;

    struct Settings
    {
        RecordsLocation location;
        QString spoolPath; // Postgres only; empty: DefaultSpoolPath(location)
        Notice notice;
        std::chrono::milliseconds retryInterval{5000};
    };

    explicit RecordsWriter(Settings settings);
    ~RecordsWriter(); // finish(), then the thread ends
    RecordsWriter(const RecordsWriter &) = delete;
    RecordsWriter &operator=(const RecordsWriter &) = delete;

    // Waits for the opening. False with the reason when no record can be
    // kept at all (an SQLite file that cannot be written, and for a server,
    // a spool that cannot be written either); the records given are then
    // dropped. A server that cannot be reached is not a failure: the records
    // are spooled.
    bool waitOpened(QString *error);

    // Before the first request goes to the device, and when the update ends.
    // Each returns the record's ticket, for waitKept().
    quint64 started(const FlashRecord &record) { return enqueue(record); }
    quint64 completed(const FlashRecord &record) { return enqueue(record); }

    // Whether the record with this ticket (and id) was kept, once the writer
    // has come to it. One whose fate is not known within kKeptWait counts as
    // not kept, in notKept() too, so that the exit status agrees with what
    // was reported for it.
    bool waitKept(quint64 ticket, const QString &id);

    // Waits until everything enqueued so far is stored (on the server or in
    // the spool); with records spooled, tries the server once more.
    void flush();

    // flush(), for at most `bound`; past it the server counts as down (its
    // statement under way cut), the records left go to the spool, and a file
    // still locked keeps none of them. Then says when records wait in the
    // spool. The writer takes no records afterwards.
    void finish(std::chrono::milliseconds bound = kEndWait);

    // From any thread (a stop signal): every statement, the one under way
    // included, may take at most kHurriedLimit from now on.
    void hurry();

    // Whether records are going to the spool now.
    bool spooling() const;

    // The records of this run that are not kept anywhere (or not known to be).
    qsizetype notKept() const;

private:
    // A mark behind every record queued so far; its ticket is finished once
    // they are all written or spooled. Under m_lock.
    quint64 queueMark();
    struct Job
    {
        FlashRecord record;
        quint64 ticket = 0; // a flush's; a record's is its place in m_tickets
        bool flush = false;
        quint64 seq = 0; // records only
    };

    quint64 enqueue(const FlashRecord &record);
    void settle(const QString &id, bool kept); // the writer's thread
    void run();

    // Made with the writer, so that from any thread it is there to hurry.
    const std::unique_ptr<RecordsSink> m_sink;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<Job> m_queue;
    quint64 m_issued = 0;        // tickets of flush requests given out
    quint64 m_finished = 0;      // the last flush ticket done
    quint64 m_enqueued = 0;      // records handed over
    quint64 m_written = 0;       // records the writer has come to
    QSet<QString> m_lost;        // ids whose last write was kept nowhere
    QSet<QString> m_unconfirmed; // ids reported not kept before their fate was known
    bool m_finishedRun = false;
    bool m_opened = false;
    bool m_stop = false;
    QString m_openError;

    std::thread m_thread;
};

} // namespace quillmar
