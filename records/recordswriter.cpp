#include "recordswriter.h"

#include "recordsspool.h"
#include "recordsstore.h"

#include <QFileInfo>
#include <QSysInfo>

namespace quillmar {

RecordsWriter::RecordsWriter(Settings settings)
    : m_settings(std::move(settings)), m_server(m_settings.location.kind == RecordsLocation::Kind::Postgres)
{
    m_thread = std::thread([this] { run(); });
}

RecordsWriter::~RecordsWriter()
{
    finish();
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
    if (m_openError.isEmpty())
        return true;
    *error = m_openError;
    return false;
}

quint64 RecordsWriter::enqueue(const FlashRecord &record)
{
    quint64 seq = 0;
    {
        std::lock_guard lock(m_lock);
        seq = ++m_enqueued;
        if (m_finishedRun) {
            // Too late for the writer: kept nowhere.
            m_written = seq;
            m_lost.insert(record.id);
            return seq;
        }
        m_queue.push_back(Job{record, 0, false, seq});
    }
    m_wake.notify_one();
    return seq;
}

bool RecordsWriter::waitKept(quint64 ticket, const QString &id)
{
    std::unique_lock lock(m_lock);
    if (!m_done.wait_for(lock, kKeptWait, [&] { return m_written >= ticket; })) {
        m_unconfirmed.insert(id);
        return false;
    }
    return !m_lost.contains(id);
}

void RecordsWriter::settle(const QString &id, bool kept)
{
    {
        std::lock_guard lock(m_lock);
        if (kept)
            m_lost.remove(id);
        else
            m_lost.insert(id);
        ++m_written;
    }
    m_done.notify_all();
}

qsizetype RecordsWriter::notKept() const
{
    std::lock_guard lock(m_lock);
    return (m_lost + m_unconfirmed).size();
}

quint64 RecordsWriter::queueMark()
{
    const quint64 ticket = ++m_issued;
    m_queue.push_back(Job{{}, ticket, true});
    m_wake.notify_one();
    return ticket;
}

void RecordsWriter::flush()
{
    std::unique_lock lock(m_lock);
    if (m_finishedRun)
        return;
    const quint64 ticket = queueMark();
    m_done.wait(lock, [&] { return m_finished >= ticket; });
}

void RecordsWriter::finish(std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_lock);
    if (m_finishedRun)
        return;
    const quint64 ticket = queueMark();
    if (!m_done.wait_for(lock, bound, [&] { return m_finished >= ticket; })) {
        lock.unlock();
        giveUp();
        lock.lock();
        m_done.wait(lock, [&] { return m_finished >= ticket; });
    }
    m_finishedRun = true;
}

void RecordsWriter::giveUp()
{
    {
        std::lock_guard lock(m_lock);
        m_givenUp = true;
    }
    std::lock_guard stores(m_storesLock);
    if (m_main)
        m_main->shorten(std::chrono::milliseconds(0));
}

void RecordsWriter::hurry()
{
    m_hurried = true;
    std::lock_guard stores(m_storesLock);
    for (const auto *store : {&m_main, &m_spool}) {
        if (*store)
            applyHurry(**store);
    }
}

void RecordsWriter::applyHurry(RecordsStore &store) const
{
    store.shorten(kHurriedLimit);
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
    m_host = QSysInfo::machineHostName();
    {
        std::lock_guard stores(m_storesLock);
        m_main = std::make_unique<RecordsStore>();
        if (m_hurried)
            applyHurry(*m_main);
    }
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
            if (m_spooling) {
                // Idle with records in the spool: try the server now and then.
                if (!m_wake.wait_until(lock, m_nextTry, [this] { return m_stop || !m_queue.empty(); })) {
                    lock.unlock();
                    reconnect();
                    continue;
                }
            } else {
                m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            }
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
            settle(job.record.id, store(job.record));
        }
    }
    if (spooling() && m_spool && m_spool->isOpen()) {
        QString error;
        const auto left = m_spool->all(&error);
        if (left && !left->isEmpty())
            say(QStringLiteral("records: %1 waiting in the spool %2 for %3; the next run, --history or --summary "
                               "sends them")
                    .arg(left->size())
                    .arg(m_spool->location().path, m_settings.location.displayText()));
    }
    // The connections belong to this thread.
    std::lock_guard stores(m_storesLock);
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
        if (m_main->markInterrupted(m_host, &error) < 0)
            say(QStringLiteral("records: %1").arg(error));
        return;
    }
    // Records a previous run left in the spool go first.
    QString spoolError;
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

bool RecordsWriter::openSpool(QString *error)
{
    if (m_spool && m_spool->isOpen())
        return true;
    RecordsLocation spool;
    spool.kind = RecordsLocation::Kind::Sqlite;
    spool.path = m_settings.spoolPath.isEmpty() ? DefaultSpoolPath(m_settings.location) : m_settings.spoolPath;
    {
        std::lock_guard stores(m_storesLock);
        m_spool = std::make_unique<RecordsStore>();
        if (m_hurried)
            applyHurry(*m_spool);
    }
    if (!m_spool->open(spool, error))
        return false;
    // A run killed while spooling left its started records here.
    QString ignored;
    m_spool->markInterrupted(m_host, &ignored);
    return true;
}

bool RecordsWriter::reconnect()
{
    m_nextTry = std::chrono::steady_clock::now() + m_settings.retryInterval;
    QString error;
    if (givenUp()) {
        startSpooling(QStringLiteral("no answer before the end of the run"));
        return false;
    }
    if (!m_main->isOpen() && !m_main->open(m_settings.location, &error)) {
        startSpooling(error);
        return false;
    }
    qsizetype sent = 0;
    if (m_spool && m_spool->isOpen()) {
        const SpoolSending sending = SendSpooled(*m_spool, *m_main);
        sent = sending.sent;
        if (!sending.error.isEmpty() && !sending.serverFailed) {
            say(QStringLiteral("records spool %1: %2").arg(m_spool->location().path, sending.error));
            return false;
        }
        if (sending.serverFailed) {
            startSpooling(sending.error);
            return false;
        }
    }
    if (spooling() || m_spoolNoticed) {
        say(QStringLiteral("records spool emptied: %1 records sent to %2")
                .arg(sent)
                .arg(m_settings.location.displayText()));
    }
    setSpooling(false);
    m_spoolNoticed = false;
    {
        std::lock_guard stores(m_storesLock);
        m_spool.reset();
    }
    if (m_main->markInterrupted(m_host, &error) < 0)
        say(QStringLiteral("records: %1").arg(error));
    return true;
}

void RecordsWriter::startSpooling(const QString &reason)
{
    m_lastReason = m_settings.location.redacted(reason).simplified();
    m_main->close();
    setSpooling(true);
    QString error;
    if (!openSpool(&error)) {
        say(QStringLiteral("records spool %1: %2").arg(m_spool->location().path, error));
        return;
    }
    if (!m_spoolNoticed) {
        m_spoolNoticed = true;
        say(QStringLiteral("records server unreachable (%1), spooling to %2")
                .arg(m_lastReason, m_spool->location().path));
    }
}

bool RecordsWriter::givenUp() const
{
    std::lock_guard lock(m_lock);
    return m_givenUp;
}

bool RecordsWriter::store(const FlashRecord &record)
{
    QString error;
    if (!m_server) {
        if (givenUp())
            error = QStringLiteral("the run ended before %1 could be written").arg(m_settings.location.path);
        else if (!m_main->isOpen())
            error = QStringLiteral("%1 is not open").arg(m_settings.location.path);
        else if (m_main->write(record, &error))
            return true;
        say(QStringLiteral("record %1 not kept: %2").arg(record.id, error));
        return false;
    }
    if (spooling() && std::chrono::steady_clock::now() >= m_nextTry)
        reconnect();
    if (!spooling() && givenUp())
        startSpooling(QStringLiteral("no answer before the end of the run"));
    if (!spooling()) {
        if (m_main->write(record, &error))
            return true;
        startSpooling(error);
    }
    if (!m_spool || !m_spool->isOpen() || !m_spool->write(record, &error)) {
        say(QStringLiteral("record %1 not kept: %2").arg(record.id, error));
        return false;
    }
    return true;
}

} // namespace quillmar
