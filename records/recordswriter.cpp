/*
 * Hands records from the calling threads to one writer thread, which opens the sink, stores the
 * jobs in queue order and closes it at the end. Both sides share the queue and the counters under
 * m_lock: m_wake tells the writer of work, m_done tells waiters of progress. A waiter compares its
 * ticket with a counter, m_written for records and m_finished for flush marks. The destructor ends
 * it in order: finish(), then m_stop, then the join.
 */
#include "recordswriter.h"

#include "recordsfilesink.h"
#include "recordsserversink.h"

namespace quillmar {

namespace {

std::unique_ptr<RecordsSink> SinkFor(RecordsWriter::Settings settings)
{
    // The sinks say things without asking whether anyone listens.
    RecordsNotice notice = [](const QString &) {};
    if (settings.notice)
        notice = std::move(settings.notice);
    if (settings.location.kind == RecordsLocation::Kind::Postgres)
        return std::make_unique<RecordsServerSink>(std::move(settings.location), std::move(settings.spoolPath),
                                                   settings.retryInterval, std::move(notice));
    return std::make_unique<RecordsFileSink>(std::move(settings.location), std::move(notice));
}

} // namespace

RecordsWriter::RecordsWriter(Settings settings) : m_sink(SinkFor(std::move(settings)))
{
    // Started in the body, once every member that run() uses has been built.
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
        // Counting the ticket as written at once lets waitKept() return false for it without
        // waiting out its time.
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
    // Records are settled in queue order, so for ticket 3 it is enough that m_written has reached
    // 3. An id that times out stays in m_unconfirmed even if its record is stored later.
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
        // The latest write under an id decides: a store after a loss clears the id, a loss after a
        // store marks it.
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
    // The union counts an id that is in both sets once.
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
        // The writer needs m_lock to settle records and reach the mark, so it must be free during
        // giveUp(). The second wait has no bound and relies on giveUp() to make the remaining
        // stores end.
        lock.unlock();
        m_sink->giveUp();
        lock.lock();
        m_done.wait(lock, [&] { return m_finished >= ticket; });
    }
    m_finishedRun = true;
}

void RecordsWriter::hurry()
{
    m_sink->hurry(kHurriedLimit);
}

bool RecordsWriter::spooling() const
{
    return m_sink->spooling();
}

void RecordsWriter::run()
{
    QString error;
    const bool opened = m_sink->open(&error);
    {
        std::lock_guard lock(m_lock);
        if (!opened)
            m_openError = error;
        m_opened = true;
    }
    m_done.notify_all();

    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_lock);
            const auto due = [this] { return m_stop || !m_queue.empty(); };
            if (const auto retryAt = m_sink->retryAt()) {
                // Idle with records set aside: try to send them on now and then.
                if (!m_wake.wait_until(lock, *retryAt, due)) {
                    // A retry may take long; holding the lock through it would block enqueue().
                    lock.unlock();
                    m_sink->retry();
                    continue;
                }
            } else {
                m_wake.wait(lock, due);
            }
            // m_stop alone does not end the loop: jobs still queued are worked off first.
            if (m_queue.empty())
                break; // stopping, and all is written
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (job.flush) {
            m_sink->retry();
            {
                std::lock_guard lock(m_lock);
                m_finished = job.ticket;
            }
            m_done.notify_all();
        } else {
            settle(job.record.id, m_sink->store(job.record));
        }
    }
    m_sink->close();
}

} // namespace quillmar
