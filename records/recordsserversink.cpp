/*
 * Writes records to the PostgreSQL server, or to a local SQLite spool while the server does not
 * answer. m_spooling chooses the route: startSpooling() sets it and closes the server, and
 * reconnect() clears it once the spool has been sent on. open() has to come first, since it makes
 * the server's store and learns the host name that reconnect() and openSpool() use. After that
 * store() and retry() drive the reconnecting, and close() drops both stores.
 */
#include "recordsserversink.h"

#include "recordsspool.h"
#include "recordsstore.h"

#include <QFileInfo>
#include <QSysInfo>

namespace quillmar {

namespace {

// libpq's words for a TLS set-up that cannot work: the server's certificate
// refused (another CA, another host name), the CA file missing or unread, or
// TLS asked of a server without it. Waiting for such a server would never
// end, so it is no outage to spool through.
bool IsTlsRefusal(const QString &error)
{
    return error.contains(QLatin1String("certificate"), Qt::CaseInsensitive)
        || error.contains(QLatin1String("does not support SSL"), Qt::CaseInsensitive);
}

} // namespace

// m_location must stay declared before m_spoolPath: members are initialised in declaration order,
// and the default spool path is worked out from m_location.
RecordsServerSink::RecordsServerSink(RecordsLocation server, QString spoolPath, std::chrono::milliseconds retryInterval,
                                     RecordsNotice notice)
    : m_location(std::move(server)),
      m_spoolPath(spoolPath.isEmpty() ? DefaultSpoolPath(m_location) : std::move(spoolPath)),
      m_retryInterval(retryInterval), m_notice(std::move(notice))
{
}

bool RecordsServerSink::open(QString *error)
{
    m_host = QSysInfo::machineHostName();
    m_server.make();
    QString why;
    const bool connected = m_server->open(m_location, &why);
    // Checked only here, at the start: during a run, reconnect() spools through the same error
    // like any other.
    if (!connected && IsTlsRefusal(why)) {
        *error = m_location.redacted(why).simplified();
        m_server.reset();
        return false;
    }
    // Records a previous run left in the spool go first.
    QString spoolError;
    if (QFileInfo::exists(m_spoolPath)) {
        if (openSpool(&spoolError)) {
            const auto left = m_spool->all(&spoolError);
            if (left && !left->isEmpty())
                m_spooling = true;
        }
    }
    // The server is already open here, so reconnect() goes straight to sending the spool and
    // marking interrupted records.
    if (connected && reconnect())
        return true;
    if (!connected) {
        m_nextTry = Clock::now() + m_retryInterval;
        startSpooling(why);
    }
    if (!m_spool && !openSpool(&spoolError)) {
        *error = QStringLiteral("records server %1 unreachable (%2), and the spool %3: %4")
                     .arg(m_location.displayText(), m_lastReason, m_spool ? m_spool->location().path : QString(),
                          spoolError);
        return false;
    }
    return true;
}

std::optional<RecordsSink::Clock::time_point> RecordsServerSink::retryAt() const
{
    if (!m_spooling)
        return std::nullopt;
    return m_nextTry;
}

void RecordsServerSink::retry()
{
    if (m_spooling)
        reconnect();
}

void RecordsServerSink::close()
{
    if (m_spooling && m_spool && m_spool->isOpen()) {
        QString error;
        const auto left = m_spool->all(&error);
        if (left && !left->isEmpty())
            m_notice(QStringLiteral("records: %1 waiting in the spool %2 for %3; the next run, --history or --summary "
                                    "sends them")
                         .arg(left->size())
                         .arg(m_spool->location().path, m_location.displayText()));
    }
    m_spool.reset();
    m_server.reset();
}

void RecordsServerSink::hurry(std::chrono::milliseconds limit)
{
    m_server.hurry(limit);
    m_spool.hurry(limit);
}

void RecordsServerSink::giveUp()
{
    // Only the server is cut; the spool can still take the records that are left. The writer's
    // thread sees the flag in its next store() or reconnect().
    m_givenUp = true;
    m_server.cut();
}

bool RecordsServerSink::openSpool(QString *error)
{
    if (m_spool && m_spool->isOpen())
        return true;
    RecordsLocation spool;
    spool.kind = RecordsLocation::Kind::Sqlite;
    spool.path = m_spoolPath;
    if (!m_spool.make().open(spool, error))
        return false;
    // A run killed while spooling left its started records here.
    QString ignored;
    // A failure to mark them is ignored, since the spool can take records all the same.
    m_spool->markInterrupted(m_host, &ignored);
    return true;
}

bool RecordsServerSink::reconnect()
{
    // Counted from the start of the attempt and set before anything can fail, so that an outage
    // does not cost every record a connection attempt. With an interval of 30 s and an attempt
    // begun at second 100, records before second 130 go straight to the spool.
    m_nextTry = Clock::now() + m_retryInterval;
    QString error;
    if (m_givenUp) {
        startSpooling(QStringLiteral("no answer before the end of the run"));
        return false;
    }
    if (!m_server->isOpen() && !m_server->open(m_location, &error)) {
        startSpooling(error);
        return false;
    }
    qsizetype sent = 0;
    if (m_spool && m_spool->isOpen()) {
        // Each record is removed after its own write, so a failure midway loses nothing: if the
        // third of five fails, two are on the server and the next attempt starts with the third.
        const SpoolSending sending = SendSpooled(*m_spool.get(), *m_server.get());
        sent = sending.sent;
        // An error without serverFailed means the spool could not be read. The server stays open
        // and m_spooling keeps its value.
        if (!sending.error.isEmpty() && !sending.serverFailed) {
            m_notice(QStringLiteral("records spool %1: %2").arg(m_spool->location().path, sending.error));
            return false;
        }
        if (sending.serverFailed) {
            startSpooling(sending.error);
            return false;
        }
    }
    if (m_spooling || m_spoolNoticed)
        m_notice(
            QStringLiteral("records spool emptied: %1 records sent to %2").arg(sent).arg(m_location.displayText()));
    m_spooling = false;
    m_spoolNoticed = false;
    m_spool.reset();
    if (m_server->markInterrupted(m_host, &error) < 0)
        m_notice(QStringLiteral("records: %1").arg(error));
    return true;
}

void RecordsServerSink::startSpooling(const QString &reason)
{
    m_lastReason = m_location.redacted(reason).simplified();
    // Closed so that the next reconnect() opens a new connection instead of taking this one for
    // usable.
    m_server->close();
    m_spooling = true;
    QString error;
    if (!openSpool(&error)) {
        m_notice(QStringLiteral("records spool %1: %2").arg(m_spool->location().path, error));
        return;
    }
    // Every failed retry comes through here again; the flag keeps it to one notice per outage,
    // until reconnect() clears it.
    if (!m_spoolNoticed) {
        m_spoolNoticed = true;
        m_notice(QStringLiteral("records server unreachable (%1), spooling to %2")
                     .arg(m_lastReason, m_spool->location().path));
    }
}

bool RecordsServerSink::store(const FlashRecord &record)
{
    QString error;
    if (m_spooling && Clock::now() >= m_nextTry)
        reconnect();
    if (!m_spooling && m_givenUp)
        startSpooling(QStringLiteral("no answer before the end of the run"));
    if (!m_spooling) {
        if (m_server->write(record, &error))
            return true;
        // The record whose write failed is not dropped: it falls through to the spool below.
        startSpooling(error);
    }
    if (!m_spool || !m_spool->isOpen() || !m_spool->write(record, &error)) {
        m_notice(QStringLiteral("record %1 not kept: %2").arg(record.id, error));
        return false;
    }
    return true;
}

} // namespace quillmar
