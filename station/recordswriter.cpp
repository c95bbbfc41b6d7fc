/*
 * Moves records from the threads that produce them to a database through a queue that one thread
 * empties. That thread opens the stores, writes each record in turn and, for a server, switches
 * between it and a local spool as writes fail and reconnections succeed. The queue, the flush
 * tickets and the opened, stop and spooling flags are shared under m_lock; the stores and retry
 * state belong to the writer thread alone. No database work is done with the lock held.
 */
#include "recordswriter.h"

#include "recordsstore.h"

#include <QFileInfo>
#include <QSysInfo>

namespace quillmar {

RecordsWriter::RecordsWriter(Settings settings)
    : m_settings(std::move(settings)), m_server(m_settings.location.kind == RecordsLocation::Kind::Postgres)
{
    // Started in the body, once every member that run() uses has been constructed.
    m_thread = std::thread([this] { run(); });
}

RecordsWriter::~RecordsWriter()
{
    // Flushing first gives spooled records one more try at the server. The stop flag is set under
    // the lock so that the thread cannot miss it between its check and its wait.
    flush();
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool RecordsWriter::waitOpened(QString *error)
{
    std::unique_lock lock(m_lock);
    m_done.wait(lock, [this] { return m_opened; });
    // The writer thread sets m_openError before it sets m_opened under the lock, so once the wait
    // is over the text can be read and no longer changes.
    if (m_openError.isEmpty())
        return true;
    *error = m_openError;
    return false;
}

void RecordsWriter::enqueue(const FlashRecord &record)
{
    {
        std::lock_guard lock(m_lock);
        m_queue.push_back(Job{record, 0, false});
    }
    m_wake.notify_one();
}

// The queue is first in, first out, so when this job's turn comes all earlier records have been
// handled. Calling it on the writer's thread, as from a notice, would wait forever for itself.
void RecordsWriter::flush()
{
    std::unique_lock lock(m_lock);
    const quint64 ticket = ++m_issued;
    m_queue.push_back(Job{{}, ticket, true});
    m_wake.notify_one();
    // At least, not equal: with tickets 4 and 5 out, the waiter for 4 may wake only after 5 is
    // done.
    m_done.wait(lock, [&] { return m_finished >= ticket; });
}

bool RecordsWriter::spooling() const
{
    std::lock_guard lock(m_lock);
    return m_spooling;
}

void RecordsWriter::setSpooling(bool on)
{
    std::lock_guard lock(m_lock);
    m_spooling = on;
}

void RecordsWriter::say(const QString &text) const
{
    if (m_settings.notice)
        m_settings.notice(text);
}

void RecordsWriter::run()
{
    // The station name under which markInterrupted() looks for this host's records.
    m_host = QSysInfo::machineHostName();
    m_main = std::make_unique<RecordsStore>();
    openStores();
    {
        std::lock_guard lock(m_lock);
        m_opened = true;
    }
    m_done.notify_all();

    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_lock);
            // Read directly, as spooling() would lock m_lock a second time, which std::mutex does
            // not allow.
            if (m_spooling) {
                // Idle with records in the spool: try the server now and then.
                if (!m_wake.wait_until(lock, m_nextTry, [this] { return m_stop || !m_queue.empty(); })) {
                    // reconnect() takes the lock itself through setSpooling(), and its database
                    // work must not hold up enqueue().
                    lock.unlock();
                    reconnect();
                    continue;
                }
            } else {
                m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            }
            // Stop alone does not end the loop: jobs still queued are taken first.
            if (m_queue.empty())
                break; // stopping, and all is written
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (job.flush) {
            if (spooling())
                reconnect();
            {
                std::lock_guard lock(m_lock);
                m_finished = job.ticket;
            }
            m_done.notify_all();
        } else {
            store(job.record);
        }
    }
    // The connections belong to this thread.
    m_spool.reset();
    m_main.reset();
}

void RecordsWriter::openStores()
{
    QString error;
    if (!m_server) {
        if (!m_main->open(m_settings.location, &error)) {
            m_openError = QStringLiteral("records file %1: %2").arg(m_settings.location.path, error);
            return;
        }
        // Failing to mark old records is only reported; the file stays in use for new ones.
        if (m_main->markInterrupted(m_host, &error) < 0)
            say(QStringLiteral("records: %1").arg(error));
        return;
    }
    // Records a previous run left in the spool go first.
    QString spoolError;
    // Checked first because opening a spool would create the file.
    if (QFileInfo::exists(m_settings.spoolPath.isEmpty() ? DefaultSpoolPath(m_settings.location)
                                                         : m_settings.spoolPath)) {
        if (openSpool(&spoolError)) {
            const auto left = m_spool->all(&spoolError);
            if (left && !left->isEmpty())
                setSpooling(true);
        }
    }
    if (reconnect())
        return;
    if (!m_spool && !openSpool(&spoolError)) {
        m_openError = QStringLiteral("records server %1 unreachable (%2), and the spool %3: %4")
                          .arg(m_settings.location.displayText(), m_lastReason,
                               m_spool ? m_spool->location().path : QString(), spoolError);
    }
}

// Does nothing if the spool is already open. After a failure m_spool still holds a store, though a
// closed one, so callers must check isOpen() too.
bool RecordsWriter::openSpool(QString *error)
{
    if (m_spool && m_spool->isOpen())
        return true;
    RecordsLocation spool;
    spool.kind = RecordsLocation::Kind::Sqlite;
    spool.path = m_settings.spoolPath.isEmpty() ? DefaultSpoolPath(m_settings.location) : m_settings.spoolPath;
    m_spool = std::make_unique<RecordsStore>();
    if (!m_spool->open(spool, error))
        return false;
    // A run killed while spooling left its started records here.
    QString ignored;
    m_spool->markInterrupted(m_host, &ignored);
    return true;
}

bool RecordsWriter::reconnect()
{
    // Counted from the start of the try, so failures are spaced as well: with 5000 ms between
    // tries, one that takes 3 seconds is followed by the next 2 seconds after it ends.
    m_nextTry = std::chrono::steady_clock::now() + m_settings.retryInterval;
    QString error;
    if (!m_main->isOpen() && !m_main->open(m_settings.location, &error)) {
        startSpooling(error);
        return false;
    }
    qsizetype sent = 0;
    if (m_spool && m_spool->isOpen()) {
        const auto spooled = m_spool->all(&error);
        if (!spooled) {
            say(QStringLiteral("records spool %1: %2").arg(m_spool->location().path, error));
            return false;
        }
        // Each record leaves the spool only after the server has it. If the run stops in between,
        // it is sent again, and write() keeps that from making a second row.
        for (const FlashRecord &record : *spooled) {
            if (!m_main->write(record, &error)) {
                startSpooling(error);
                return false;
            }
            QString ignored;
            m_spool->removeSent(record, &ignored);
            ++sent;
        }
    }
    // Quiet on an ordinary first connection, when nothing was spooled.
    if (spooling() || m_spoolNoticed) {
        say(QStringLiteral("records spool emptied: %1 records sent to %2")
                .arg(sent)
                .arg(m_settings.location.displayText()));
    }
    setSpooling(false);
    m_spoolNoticed = false;
    m_spool.reset();
    if (m_main->markInterrupted(m_host, &error) < 0)
        say(QStringLiteral("records: %1").arg(error));
    return true;
}

void RecordsWriter::startSpooling(const QString &reason)
{
    m_lastReason = m_settings.location.redacted(reason).simplified();
    // Closed even if it still looks open, so that the next reconnect() makes a fresh connection.
    m_main->close();
    setSpooling(true);
    QString error;
    if (!openSpool(&error)) {
        say(QStringLiteral("records spool %1: %2").arg(m_spool->location().path, error));
        return;
    }
    // Every failed retry comes through here; the flag keeps it to one notice per outage.
    if (!m_spoolNoticed) {
        m_spoolNoticed = true;
        say(QStringLiteral("records server unreachable (%1), spooling to %2")
                .arg(m_lastReason, m_spool->location().path));
    }
}

void RecordsWriter::store(const FlashRecord &record)
{
    QString error;
    if (!m_server) {
        // If the file never opened, records are dropped without a notice each, as waitOpened()
        // gives the reason.
        if (m_main->isOpen() && !m_main->write(record, &error))
            say(QStringLiteral("record %1 not kept: %2").arg(record.id, error));
        return;
    }
    // While records keep coming, the idle wait in run() does not time out, so the retry has to be
    // made here too.
    if (spooling() && std::chrono::steady_clock::now() >= m_nextTry)
        reconnect();
    if (!spooling()) {
        if (m_main->write(record, &error))
            return;
        // Falls through, so the record that the server refused goes to the spool itself.
        startSpooling(error);
    }
    if (!m_spool || !m_spool->isOpen() || !m_spool->write(record, &error))
        say(QStringLiteral("record %1 not kept: %2").arg(record.id, error));
}

} // namespace quillmar
