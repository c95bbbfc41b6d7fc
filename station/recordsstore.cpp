/*
 * Keeps flash records in one SQL table, in SQLite or PostgreSQL, behind a single connection that
 * must be opened before reads and writes. Writes go through prepared statements cached by their
 * text, with values bound in the order FlashRecordColumns() gives; reads turn rows back into
 * records by that same order. The outcome column steers the rest: it picks how a write treats an
 * existing id, which rows may be marked interrupted and whether a sent row may be removed.
 * Failures come back as a return value with the reason in the caller's error string.
 */
#include "recordsstore.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlRecord>
#include <QUuid>
#include <QVariant>

#include <cerrno>
#include <csignal>
#include <utility>

namespace quillmar {

namespace {

QString ColumnList()
{
    return FlashRecordColumns().join(QStringLiteral(", "));
}

QString Given(const QString &text)
{
    return text.isNull() ? QString(QLatin1String("")) : text;
}

// NOT NULL text columns come back as empty strings rather than null ones, so
// that a record read compares equal to the one written.
QString Text(const QSqlQuery &q, int i)
{
    return Given(q.value(i).toString());
}

// Reads by position, so the assignments must follow FlashRecordColumns() exactly: a column added
// or moved there needs the same change here, or each later field takes its neighbour's value.
FlashRecord RecordOf(const QSqlQuery &q)
{
    FlashRecord r;
    int i = 0;
    r.id = Text(q, i++);
    r.station = Text(q, i++);
    r.slot = Text(q, i++);
    r.port = Text(q, i++);
    r.adapterSerial = Text(q, i++);
    r.boardNumber = q.value(i++).toInt();
    r.boardId = Text(q, i++);
    r.operatorName = Text(q, i++);
    r.imagePath = Text(q, i++);
    r.imageSize = q.value(i++).toLongLong();
    r.imageCrc = quint16(q.value(i++).toUInt());
    r.imageSha256 = Text(q, i++);
    // Read through 64 bits because the upper half of the range does not fit a signed 32-bit
    // integer: 0x80000000 is 2147483648, one more than an int holds.
    r.startAddress = quint32(q.value(i++).toLongLong());
    r.format = Text(q, i++);
    r.pace = Text(q, i++);
    r.graceMs = q.value(i++).toInt();
    r.retries = q.value(i++).toInt();
    r.attempt = q.value(i++).toInt();
    r.outcome = Text(q, i++);
    r.ok = q.value(i++).toBool();
    r.started = RecordTimeFromText(q.value(i++).toString());
    r.ended = RecordTimeFromText(q.value(i++).toString());
    r.seconds = q.value(i++).toDouble();
    r.toolVersion = Text(q, i++);
    r.pid = q.value(i++).toLongLong();
    // Not passed through Text(), so a NULL here stays a null string.
    r.bootId = q.value(i++).toString();
    return r;
}

// A WHERE clause and its values for a filter.
struct Where
{
    QString sql;
    QVariantList values;
};

// Terms and values are appended in pairs, so the nth placeholder belongs to the nth value. A board
// id "B7" with CRC 0x1234 gives " WHERE board_id = ? AND image_crc = ?" with the values "B7" and
// 4660; an empty filter gives no clause at all.
Where WhereOf(const RecordsFilter &f)
{
    QStringList terms;
    Where w;
    if (f.since.isValid()) {
        // Times are compared as text, which relies on the form RecordTimeText() writes sorting as
        // time does.
        terms << QStringLiteral("started_at >= ?");
        w.values << RecordTimeText(f.since);
    }
    if (!f.boardId.isEmpty()) {
        terms << QStringLiteral("board_id = ?");
        w.values << f.boardId;
    }
    if (!f.imagePath.isEmpty()) {
        terms << QStringLiteral("image_path = ?");
        w.values << f.imagePath;
    }
    // Tests whether a CRC was given, not its value, so a CRC of 0 filters too.
    if (f.imageCrc) {
        terms << QStringLiteral("image_crc = ?");
        w.values << int(*f.imageCrc);
    }
    if (!f.imageSha256.isEmpty()) {
        terms << QStringLiteral("image_sha256 = ?");
        w.values << f.imageSha256.toLower();
    }
    if (!terms.isEmpty())
        w.sql = QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND "));
    return w;
}

bool ProcessGone(qint64 pid)
{
    // kill() gives 0 and negative pids a meaning of their own (process groups, or every process),
    // so they must not reach it. A NULL pid column reads as 0 and ends here.
    if (pid <= 0)
        return true;
    // Signal 0 delivers nothing and only checks that the process exists. Failing with EPERM means
    // it is alive under another user, so ESRCH alone counts as gone.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

// Qt keeps connections in a process-wide table by name. The unique name lets several stores, such
// as a server and its spool, be open side by side.
RecordsStore::RecordsStore() : m_name(QStringLiteral("quillmar-records-") + QUuid::createUuid().toString()) {}

RecordsStore::~RecordsStore()
{
    close();
}

// Starts by closing, so one store can be opened again after a lost connection. The schema is
// migrated last, and a failed step closes the connection again, so isOpen() is true afterwards
// only if every required step succeeded.
bool RecordsStore::open(const RecordsLocation &location, QString *error, int schemaVersion)
{
    close();
    m_location = location;
    const bool postgres = location.kind == RecordsLocation::Kind::Postgres;
    m_db = QSqlDatabase::addDatabase(postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), m_name);
    if (!m_db.isValid()) {
        *error = QStringLiteral("the Qt SQL driver for %1 is missing (Debian: %2)")
                     .arg(postgres ? QStringLiteral("PostgreSQL") : QStringLiteral("SQLite"),
                          postgres ? QStringLiteral("libqt6sql6-psql") : QStringLiteral("libqt6sql6-sqlite"));
        close();
        return false;
    }
    if (postgres) {
        m_db.setHostName(location.host);
        m_db.setPort(location.port);
        m_db.setUserName(location.user);
        m_db.setPassword(location.password);
        m_db.setDatabaseName(location.database);
        // A server that does not answer must fail the write in seconds, not
        // in TCP's minutes: the records go to the spool meanwhile.
        QStringList options = {QStringLiteral("connect_timeout=3"), QStringLiteral("tcp_user_timeout=5000"),
                               QStringLiteral("application_name=quillmar")};
        options << location.options;
        m_db.setConnectOptions(options.join(QLatin1Char(';')));
    } else {
        const QFileInfo file(location.path);
        // SQLite creates a missing file but not its folder. mkpath() also succeeds when the folder
        // is already there.
        if (!QDir().mkpath(file.absolutePath())) {
            *error = QStringLiteral("cannot make the folder %1").arg(file.absolutePath());
            close();
            return false;
        }
        m_db.setDatabaseName(location.path);
        // Several processes of one station share the file.
        m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    }
    if (!m_db.open()) {
        *error = location.redacted(m_db.lastError().text().trimmed());
        close();
        return false;
    }
    if (postgres) {
        // The server's notices ("already exists, skipping") are no business
        // of a station's terminal.
        QSqlQuery quiet(m_db);
        // The result is ignored on purpose of no harm: if this fails, the notices merely stay on.
        quiet.exec(QStringLiteral("SET client_min_messages = error"));
    } else {
        QSqlQuery pragma(m_db);
        // WAL lets readers carry on while another process writes; FULL syncs at each commit, so a
        // committed record outlasts a power cut. The synchronous setting belongs to the
        // connection, hence it is made at every open.
        for (const auto *sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
            if (!pragma.exec(QString::fromLatin1(sql))) {
                *error = pragma.lastError().text();
                close();
                return false;
            }
        }
    }
    if (!MigrateRecords(m_db, schemaVersion, error)) {
        *error = location.redacted(*error);
        close();
        return false;
    }
    return true;
}

void RecordsStore::close()
{
    // The prepared queries go after the driver: with it gone they do not try
    // to free their statements on a connection that may be dead (a warning
    // each); closing the connection frees them on the server anyway.
    const QHash<QString, QSqlQuery> queries = std::exchange(m_queries, {});
    if (m_db.isValid()) {
        m_db.close();
        // The member's own handle has to be dropped before removeDatabase(), which complains about
        // a connection still in use.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
}

// Returns a pointer into m_queries, good only until the next new statement is inserted, since a
// growing QHash moves its entries. Finish with one query before asking for another. A statement
// that fails to prepare is not cached and is tried afresh next time.
QSqlQuery *RecordsStore::prepared(const QString &sql, QString *error)
{
    auto it = m_queries.find(sql);
    if (it != m_queries.end())
        return &*it;
    QSqlQuery query(m_db);
    if (!query.prepare(sql)) {
        *error = m_location.redacted(query.lastError().text());
        return nullptr;
    }
    return &*m_queries.insert(sql, query);
}

bool RecordsStore::exec(QSqlQuery &query, QString *error) const
{
    if (query.exec())
        return true;
    *error = m_location.redacted(query.lastError().text().trimmed());
    return false;
}

bool RecordsStore::write(const FlashRecord &record, QString *error)
{
    static const QString kStarted = [] {
        QStringList marks;
        for (qsizetype i = 0; i < FlashRecordColumns().size(); ++i)
            marks << QStringLiteral("?");
        // With just the columns id and station this would read "INSERT INTO records (id, station)
        // VALUES (?, ?) ON CONFLICT (id) DO NOTHING".
        return QStringLiteral("INSERT INTO records (%1) VALUES (%2) ON CONFLICT (id) DO NOTHING")
            .arg(ColumnList(), marks.join(QStringLiteral(", ")));
    }();
    static const QString kCompleted = [] {
        QStringList updates;
        for (const QString &column : FlashRecordColumns()) {
            if (column != QLatin1String("id"))
                updates << QStringLiteral("%1 = excluded.%1").arg(column);
        }
        // Replaces in a copy, as replace() changes the string it is called on. For the same two
        // columns the ending becomes "DO UPDATE SET station = excluded.station", where excluded is
        // the row that was to be inserted.
        return QString(kStarted).replace(QStringLiteral("DO NOTHING"),
                                         QStringLiteral("DO UPDATE SET ") + updates.join(QStringLiteral(", ")));
    }();
    // A started record that arrives late or again must not undo a completed one, so only other
    // outcomes may overwrite.
    QSqlQuery *query = prepared(record.outcome == kOutcomeStarted ? kStarted : kCompleted, error);
    if (!query)
        return false;
    for (const QVariant &value : FlashRecordValues(record))
        query->addBindValue(value);
    const bool ok = exec(*query, error);
    // Releases what the statement holds but keeps it prepared for the next record; done after a
    // failure as well.
    query->finish();
    return ok;
}

// Works in two passes, first collecting the ids and then updating them one by one. An error midway
// returns -1 but keeps the marks already made; the next call finds the rest.
int RecordsStore::markInterrupted(const QString &station, QString *error)
{
    QSqlQuery *open =
        prepared(QStringLiteral("SELECT id, pid, boot_id FROM records WHERE outcome = ? AND station = ?"), error);
    if (!open)
        return -1;
    open->addBindValue(QString(kOutcomeStarted));
    open->addBindValue(station);
    if (!exec(*open, error))
        return -1;
    const QString boot = BootId();
    QStringList gone;
    while (open->next()) {
        const qint64 pid = open->value(1).toLongLong();
        const QString recordBoot = open->value(2).toString();
        // Within one boot a live pid is the writer itself (this process's
        // own updates under way included); across boots pids mean nothing.
        if (recordBoot != boot || ProcessGone(pid))
            gone << open->value(0).toString();
    }
    // The select ends before the update is prepared, because preparing may move the cached query
    // that `open` points to.
    open->finish();
    QSqlQuery *mark =
        prepared(QStringLiteral("UPDATE records SET outcome = ?, ok = ? WHERE id = ? AND outcome = ?"), error);
    if (!mark)
        return -1;
    for (const QString &id : gone) {
        mark->addBindValue(QString(kOutcomeInterrupted));
        mark->addBindValue(false);
        mark->addBindValue(id);
        // Checks the outcome again, so a record completed since the select keeps its real result.
        mark->addBindValue(QString(kOutcomeStarted));
        if (!exec(*mark, error))
            return -1;
        mark->finish();
    }
    return int(gone.size());
}

std::optional<QList<FlashRecord>> RecordsStore::history(const RecordsFilter &filter, QString *error)
{
    const Where where = WhereOf(filter);
    // The id settles the order of records with equal start times, so repeated reads agree.
    QString sql =
        QStringLiteral("SELECT %1 FROM records%2 ORDER BY started_at DESC, id DESC").arg(ColumnList(), where.sql);
    // A negative limit means no limit; 0 yields no rows.
    if (filter.limit >= 0)
        sql += QStringLiteral(" LIMIT %1").arg(filter.limit);
    // Prepared here and not through prepared(), since the text varies with filter and limit and
    // each variant would stay in the cache.
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        *error = m_location.redacted(query.lastError().text());
        return std::nullopt;
    }
    for (const QVariant &value : where.values)
        query.addBindValue(value);
    if (!exec(query, error))
        return std::nullopt;
    QList<FlashRecord> records;
    while (query.next())
        records << RecordOf(query);
    return records;
}

// The database counts per day, path, CRC and outcome; the loop then folds the outcomes of one day,
// path and CRC into one row. Two result rows with counts 3 and 2 that differ only in outcome
// become one with a total of 5. The filter's limit is not applied.
std::optional<QList<SummaryRow>> RecordsStore::summary(const RecordsFilter &filter, QString *error)
{
    const Where where = WhereOf(filter);
    const QString sql = QStringLiteral(
                            "SELECT substr(started_at, 1, 10), image_path, image_crc, outcome, COUNT(*)"
                            " FROM records%1 GROUP BY 1, 2, 3, 4 ORDER BY 1 DESC, 2, 3, 4")
                            .arg(where.sql);
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        *error = m_location.redacted(query.lastError().text());
        return std::nullopt;
    }
    for (const QVariant &value : where.values)
        query.addBindValue(value);
    if (!exec(query, error))
        return std::nullopt;
    QList<SummaryRow> rows;
    while (query.next()) {
        const QString day = query.value(0).toString();
        const QString path = query.value(1).toString();
        const auto crc = quint16(query.value(2).toUInt());
        // Comparing with the last row alone is enough because ORDER BY puts rows of one group next
        // to each other. Changing that order would split groups.
        if (rows.isEmpty() || rows.last().day != day || rows.last().imagePath != path || rows.last().imageCrc != crc)
            rows.append(SummaryRow{day, path, crc, {}, 0, 0});
        SummaryRow &row = rows.last();
        const QString outcome = query.value(3).toString();
        const qint64 count = query.value(4).toLongLong();
        row.outcomes[outcome] += count;
        row.total += count;
        if (outcome == OutcomeWord(UpdateOutcome::Flashed))
            row.passed += count;
    }
    return rows;
}

// Reverses the whole of history()'s order, ties included, so that the spool is sent in the order
// its attempts started.
std::optional<QList<FlashRecord>> RecordsStore::all(QString *error)
{
    auto records = history({}, error);
    if (records)
        std::reverse(records->begin(), records->end());
    return records;
}

// Matching the outcome spares a row read as started but completed by another process meanwhile.
// Finding no row to delete still counts as success.
bool RecordsStore::removeSent(const FlashRecord &record, QString *error)
{
    QSqlQuery *query = prepared(QStringLiteral("DELETE FROM records WHERE id = ? AND outcome = ?"), error);
    if (!query)
        return false;
    query->addBindValue(record.id);
    query->addBindValue(record.outcome);
    const bool ok = exec(*query, error);
    query->finish();
    return ok;
}

} // namespace quillmar
