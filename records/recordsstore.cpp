#include "recordsstore.h"

#include "serverprobe.h"
#include "summarykeys.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlRecord>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include <QSqlDriver>
#include <QTimeZone>

#include <libpq-fe.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>

namespace quillmar {

namespace {

QString ColumnList()
{
    return FlashRecordColumns().join(QStringLiteral(", "));
}

FlashRecord RecordOf(const QSqlQuery &q)
{
    FlashRecord r;
    int i = 0;
    for (const RecordColumn &column : RecordColumns())
        column.read(r, q.value(i++));
    return r;
}

// A WHERE clause and its values for a filter.
struct Where
{
    QString sql;
    QStringList terms;
    QVariantList values;
};

// `columns`: the table's, since a store read without migrating it may lack
// the later ones.
Where WhereOf(const RecordsFilter &f, const QStringList &columns)
{
    Where w;
    QStringList &terms = w.terms;
    if (f.since.isValid()) {
        terms << QStringLiteral("started_at >= ?");
        w.values << RecordTimeText(f.since);
    }
    if (f.until.isValid()) {
        terms << QStringLiteral("started_at < ?");
        w.values << RecordTimeText(f.until);
    }
    if (!f.stations.isEmpty()) {
        QStringList marks;
        for (const QString &station : f.stations) {
            marks << QStringLiteral("?");
            w.values << station;
        }
        terms << QStringLiteral("station IN (%1)").arg(marks.join(QStringLiteral(", ")));
    }
    if (!f.boardId.isEmpty()) {
        terms << QStringLiteral("board_id = ?");
        w.values << f.boardId;
    }
    if (f.boardNumber) {
        terms << QStringLiteral("board_number = ?");
        w.values << *f.boardNumber;
    }
    if (!f.idPrefix.isEmpty()) {
        // A prefix, not a pattern: the id's own characters are never wild.
        terms << QStringLiteral("substr(id, 1, ?) = ?");
        w.values << int(f.idPrefix.size()) << f.idPrefix.toLower();
    }
    if (!f.imagePath.isEmpty()) {
        terms << QStringLiteral("image_path = ?");
        w.values << f.imagePath;
    }
    if (f.imageCrc) {
        terms << QStringLiteral("image_crc = ?");
        w.values << int(*f.imageCrc);
    }
    if (!f.imageSha256.isEmpty()) {
        terms << QStringLiteral("image_sha256 = ?");
        w.values << f.imageSha256.toLower();
    }
    if (f.serialNumber) {
        // No record has a number a pool cannot give, nor one in a store made
        // before records had numbers.
        if (*f.serialNumber > quint64(std::numeric_limits<qint64>::max())
            || !columns.contains(QStringLiteral("serial_number"))) {
            terms << QStringLiteral("1 = 0");
        } else {
            terms << QStringLiteral("serial_number = ?");
            w.values << qint64(*f.serialNumber);
        }
    }
    if (!terms.isEmpty())
        w.sql = QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND "));
    return w;
}

// The summary's board, as an SQL expression over a record: its board id when
// the trigger gave one, else its number in its run (station, boot, process);
// a record without a pid is a board of its own.
QString BoardKey(const QStringList &columns)
{
    const auto column = [&columns](const QString &name) {
        return columns.contains(name) ? name : QStringLiteral("NULL");
    };
    return QStringLiteral(
               "CASE WHEN board_id <> '' THEN 'i' || board_id WHEN %1 IS NULL THEN 'r' || id"
               " ELSE 'p' || station || '|' || COALESCE(%2, '') || '|' || CAST(%1 AS TEXT) || '|'"
               " || CAST(board_number AS TEXT) END")
        .arg(column(QStringLiteral("pid")), column(QStringLiteral("boot_id")));
}

// PostgreSQL compares text by the database's collation, which for a
// locale other than C makes sorting a million grouping keys a good part
// slower than comparing their bytes. The groups are the same either way
// (a database's collation is deterministic: equal is byte for byte), and
// the tool orders the rows itself.
QString Bytewise(const QString &sql)
{
    return QStringLiteral("(%1) COLLATE \"C\"").arg(sql);
}

bool IsTextColumn(const char *name)
{
    for (const RecordColumn &column : RecordColumns()) {
        if (qstrcmp(column.name, name) == 0)
            return qstrncmp(column.sqlType, "TEXT", 4) == 0;
    }
    return false;
}

bool ProcessGone(qint64 pid)
{
    if (pid <= 0)
        return true;
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Within one boot a live pid is the writer itself (this process's own
// updates under way included); across boots pids mean nothing.
bool RunGone(qint64 pid, const QString &recordBoot)
{
    return recordBoot != BootId() || ProcessGone(pid);
}

// SQLITE_BUSY, SQLITE_LOCKED and their extended codes: another connection
// holds the lock.
bool IsBusy(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    return ok && (code == 5 || code == 6);
}

// SQLITE_READONLY, SQLITE_CANTOPEN: what a WAL file says to a reader that
// cannot make its shared-memory file.
bool IsReadOnlyRefusal(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    return ok && (code == 8 || code == 14);
}

constexpr std::chrono::milliseconds kBusyPoll{20};

// A driver's error in one line: the database's own words, without the ones
// Qt puts after them ("Unable to fetch row"), which say only where it failed.
QString Worded(const QSqlError &error)
{
    const QString own = error.databaseText().simplified();
    return own.isEmpty() ? error.driverText().simplified() : own;
}

// The largest number a BIGINT column holds.
constexpr quint64 kLargestStored = quint64(std::numeric_limits<qint64>::max());

// The grouping's SQL, a key each in order, with its ORDER BY and GROUP BY
// positions: the day (given as `day`) newest first, the rest ascending. A
// grouped column a store of an earlier version lacks groups as empty.
struct SummaryKeys
{
    QStringList sql;
    QStringList order;
    QString groupBy;
};

SummaryKeys KeysOf(const QList<const SummaryField *> &fields, const QStringList &columns, const QString &day)
{
    SummaryKeys keys;
    for (const SummaryField *field : fields) {
        if (field->column)
            keys.sql << (columns.contains(QLatin1String(field->column)) ? QString::fromLatin1(field->column)
                                                                        : QStringLiteral("''"));
        else
            keys.sql << day;
        const QString at = QString::number(keys.sql.size());
        keys.order << (field->column ? at : at + QStringLiteral(" DESC"));
        keys.groupBy += (keys.groupBy.isEmpty() ? QString() : QStringLiteral(", ")) + at;
    }
    return keys;
}

// The summary's rows found again by the first values of a query's row.
class SummaryIndex
{
public:
    SummaryIndex(QList<SummaryRow> &rows, const QList<const SummaryField *> &fields) : m_rows(rows), m_fields(fields) {}

    void add(const SummaryRow &row)
    {
        m_at.insert(SummaryRowKey(row, m_fields), m_rows.size());
        m_rows.append(row);
    }
    SummaryRow *of(const QSqlQuery &q)
    {
        SummaryRow key;
        for (int i = 0; i < int(m_fields.size()); ++i)
            m_fields[i]->set(key, q.value(i));
        const auto found = m_at.constFind(SummaryRowKey(key, m_fields));
        return found == m_at.cend() ? nullptr : &m_rows[*found];
    }

private:
    QList<SummaryRow> &m_rows;
    const QList<const SummaryField *> &m_fields;
    QHash<QString, qsizetype> m_at;
};

// What the summary's later queries share: its filter, its keys' SQL and their
// count.
struct SummaryQuery
{
    Where where;
    QString keyList;
    QString groupBy;
    int n = 0;
};

using Select = std::function<bool(QSqlQuery &query, const QString &sql, const QVariantList &values)>;

// The failed attempts' outcomes come from the index alone.
bool AddFailedOutcomes(const QSqlDatabase &db, const Select &select, const SummaryQuery &asked, const QString &flashed,
                       SummaryIndex &index)
{
    QStringList terms = asked.where.terms;
    terms.prepend(QStringLiteral("outcome <> ?"));
    QVariantList values = asked.where.values;
    values.prepend(flashed);
    QSqlQuery failed(db);
    if (!select(
            failed,
            QStringLiteral("SELECT %1, outcome, COUNT(*) FROM records WHERE %2 GROUP BY %3, %4")
                .arg(asked.keyList, terms.join(QStringLiteral(" AND ")), asked.groupBy, QString::number(asked.n + 1)),
            values))
        return false;
    while (failed.next()) {
        if (SummaryRow *row = index.of(failed))
            row->outcomes[failed.value(asked.n).toString()] += failed.value(asked.n + 1).toLongLong();
    }
    return true;
}

// This station's started records whose run is gone count as interrupted, as
// history shows them.
bool AddGoneRuns(const QSqlDatabase &db, const Select &select, const SummaryQuery &asked, const QString &station,
                 const QStringList &columns, SummaryIndex &index)
{
    const auto column = [&columns](const QString &name) {
        return columns.contains(name) ? name : QStringLiteral("NULL");
    };
    QStringList terms = asked.where.terms;
    terms.prepend(QStringLiteral("outcome = ? AND station = ?"));
    QVariantList values = asked.where.values;
    values.prepend(station);
    values.prepend(QString(kOutcomeStarted));
    QSqlQuery open(db);
    if (!select(open,
                QStringLiteral("SELECT %1, %2, %3 FROM records WHERE %4")
                    .arg(asked.keyList, column(QStringLiteral("pid")), column(QStringLiteral("boot_id")),
                         terms.join(QStringLiteral(" AND "))),
                values))
        return false;
    while (open.next()) {
        if (!RunGone(open.value(asked.n).toLongLong(), open.value(asked.n + 1).toString()))
            continue;
        SummaryRow *row = index.of(open);
        if (!row)
            continue;
        if (--row->outcomes[QString(kOutcomeStarted)] <= 0)
            row->outcomes.remove(QString(kOutcomeStarted));
        ++row->outcomes[QString(kOutcomeInterrupted)];
    }
    return true;
}

// Newest day first, the other keys in their order, an image as a person
// finds it: by its path; the hash, which tells a person nothing, last.
void SortForAPerson(QList<SummaryRow> &rows, const QList<const SummaryField *> &shown)
{
    QList<const SummaryField *> byPerson = shown;
    std::stable_partition(byPerson.begin(), byPerson.end(),
                          [](const SummaryField *f) { return qstrcmp(f->name, "image_sha256") != 0; });
    std::stable_sort(rows.begin(), rows.end(), [&byPerson](const SummaryRow &a, const SummaryRow &b) {
        for (const SummaryField *field : byPerson) {
            const QString x = field->text(a), y = field->text(b);
            if (x != y)
                return field->column ? x < y : x > y;
        }
        return false;
    });
}

} // namespace

RecordsStore::RecordsStore() : m_name(QStringLiteral("quillmar-records-") + QUuid::createUuid().toString()) {}

RecordsStore::~RecordsStore()
{
    close();
}

bool RecordsStore::connect(const RecordsLocation &location, Mode mode, QString *error)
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
        QStringList options = {QStringLiteral("connect_timeout=%1").arg(kConnectTimeout.count()),
                               QStringLiteral("tcp_user_timeout=5000"), QStringLiteral("application_name=quillmar")};
        options << location.options;
        m_db.setConnectOptions(options.join(QLatin1Char(';')));
    } else {
        if (mode == Mode::Write) {
            const QFileInfo file(location.path);
            if (!QDir().mkpath(file.absolutePath())) {
                *error = QStringLiteral("cannot make the folder %1").arg(file.absolutePath());
                close();
                return false;
            }
        }
        m_db.setDatabaseName(mode == Mode::ReadAsItLies
                                 ? QStringLiteral("file:%1?immutable=1")
                                       .arg(QString::fromLatin1(QUrl::toPercentEncoding(location.path, "/")))
                                 : location.path);
        // A file locked by another program is waited for here, in guarded(),
        // where the wait can be cut short; SQLite's own wait cannot.
        QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=0");
        if (mode != Mode::Write)
            options += QStringLiteral(";QSQLITE_OPEN_READONLY");
        if (mode == Mode::ReadAsItLies)
            options += QStringLiteral(";QSQLITE_OPEN_URI");
        m_db.setConnectOptions(options);
    }
    // libpq's connect cannot be called off: a server that takes the
    // connection and says nothing is found out first, where a stop is heard.
    if (postgres) {
        m_interrupted = false;
        // The probe keeps its own time; the watch only hears a stop.
        m_watch.arm(kConnectTimeout + kConnectTimeout);
        const ServerProbe probe = ProbeServer(location, kConnectTimeout, m_interrupted);
        m_watch.disarm();
        if (probe == ServerProbe::Silent) {
            *error = m_interrupted ? QStringLiteral("no answer from the server before the stop")
                                   : QStringLiteral("no answer from the server within %1 s")
                                         .arg(std::chrono::seconds(kConnectTimeout).count());
            close();
            return false;
        }
    }
    if (!m_db.open()) {
        *error = location.redacted(Worded(m_db.lastError()));
        close();
        return false;
    }
    // libpq's PGconn* (its metatype is named after the struct behind the
    // typedef); the SQLite driver's handle is of no use here.
    if (const QVariant handle = m_db.driver()->handle();
        postgres && handle.isValid() && handle.typeName() != nullptr
        && (qstrcmp(handle.typeName(), "PGconn*") == 0 || qstrcmp(handle.typeName(), "pg_conn*") == 0))
        m_native = *static_cast<void *const *>(handle.constData());
    QStringList setup;
    if (postgres) {
        // The server's notices ("already exists, skipping") are no business
        // of a station's terminal.
        setup << QStringLiteral("SET client_min_messages = error")
              << QStringLiteral("SET statement_timeout = %1").arg(kStatementTimeout.count())
              << QStringLiteral("SET lock_timeout = %1").arg(kLockTimeout.count());
        if (mode != Mode::Write)
            setup << QStringLiteral("SET default_transaction_read_only = on");
    } else if (mode == Mode::Write) {
        setup << QStringLiteral("PRAGMA journal_mode=WAL") << QStringLiteral("PRAGMA synchronous=FULL");
    }
    for (const QString &sql : setup) {
        QSqlQuery query(m_db);
        if (!guarded([&] { return query.exec(sql) ? QSqlError() : query.lastError(); }, error)) {
            close();
            return false;
        }
    }
    if (postgres) {
        // Compiling a summary's expressions costs the server most of a
        // second over a large store, more than the compiled code saves. A
        // server before version 11 has no such setting and compiles nothing.
        QSqlQuery jit(m_db);
        QString ignored;
        guarded([&] { return jit.exec(QStringLiteral("SET jit = off")) ? QSqlError() : jit.lastError(); }, &ignored);
    }
    return true;
}

bool RecordsStore::open(const RecordsLocation &location, QString *error, int schemaVersion)
{
    if (!connect(location, Mode::Write, error))
        return false;
    // A server's own limits are raised for the migration's transaction, ours
    // stays past them, to hear a server that says nothing. A file is another
    // matter: SQLite builds its index whatever the wait, and a lock some
    // other program holds is waited for as long as for a write.
    const std::chrono::milliseconds limit =
        isPostgres() ? kMigrationLimit + (kAnswerLimit - kStatementTimeout) : std::chrono::milliseconds();
    if (!guarded(
            [&] {
                QSqlError failure;
                return MigrateRecords(m_db, schemaVersion, &failure) ? QSqlError() : failure;
            },
            error, limit)) {
        close();
        return false;
    }
    readColumns();
    return true;
}

bool RecordsStore::openForReading(const RecordsLocation &location, QString *error)
{
    if (!connect(location, Mode::Read, error))
        return false;
    QSqlError refusal;
    if (probeTable(&refusal, error))
        return true;
    // A WAL file in a folder this user may not write: SQLite cannot make its
    // shared-memory file beside it and refuses even to read. Nobody can be
    // writing to it there either, so it is read as it lies.
    if (!isPostgres() && !m_interrupted && IsReadOnlyRefusal(refusal)) {
        if (!connect(location, Mode::ReadAsItLies, error))
            return false;
        if (probeTable(&refusal, error))
            return true;
    }
    close();
    return false;
}

bool RecordsStore::probeTable(QSqlError *refusal, QString *error)
{
    QSqlQuery probe(m_db);
    const auto run = [&](const QString &sql, QString *why) {
        return guarded(
            [&] {
                *refusal = probe.exec(sql) ? QSqlError() : probe.lastError();
                return *refusal;
            },
            why);
    };
    if (run(QStringLiteral("SELECT * FROM records WHERE 1 = 0"), error)) {
        readColumns();
        return true;
    }
    if (m_interrupted)
        return false;
    // No table is no records; a store that cannot be read is an error.
    const QSqlError first = *refusal;
    QString ignored;
    if (!run(isPostgres() ? QStringLiteral("SELECT to_regclass('records') IS NULL")
                          : QStringLiteral("SELECT count(*) = 0 FROM sqlite_master WHERE name = 'records'"),
             &ignored)
        || !probe.next() || !probe.value(0).toBool()) {
        *refusal = first;
        return false;
    }
    m_columns.clear();
    error->clear();
    return true;
}

void RecordsStore::readColumns()
{
    m_columns.clear();
    const QSqlRecord fields = m_db.record(QStringLiteral("records"));
    for (int i = 0; i < fields.count(); ++i)
        m_columns << fields.fieldName(i).toLower();
}

QString RecordsStore::selectList() const
{
    // A table of an earlier schema version, read without migrating it, lacks
    // the later columns: they read as null.
    QStringList list;
    for (const QString &column : FlashRecordColumns())
        list << (m_columns.contains(column) ? column : QStringLiteral("NULL AS ") + column);
    return list.join(QStringLiteral(", "));
}

void RecordsStore::close()
{
    // The prepared queries go after the driver: with it gone they do not try
    // to free their statements on a connection that may be dead (a warning
    // each); closing the connection frees them on the server anyway.
    const QHash<QString, QSqlQuery> queries = std::exchange(m_queries, {});
    m_columns.clear();
    m_native = nullptr;
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
}

bool RecordsStore::guarded(const std::function<QSqlError()> &call, QString *error, std::chrono::milliseconds limit)
{
    const bool postgres = isPostgres();
    m_interrupted = false;
    const auto began = std::chrono::steady_clock::now();
    m_watch.arm(limit.count() > 0 ? limit : postgres ? kAnswerLimit : kBusyTimeout);
    QSqlError failure;
    for (;;) {
        failure = call();
        if (failure.type() == QSqlError::NoError || postgres || !IsBusy(failure) || m_interrupted)
            break;
        std::this_thread::sleep_for(kBusyPoll);
    }
    const bool cut = m_watch.disarm();
    if (failure.type() == QSqlError::NoError)
        return true;
    // The limit may have been shortened (a stop signal): say what was waited.
    const double waited =
        std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() * 10) / 10;
    if (cut && postgres)
        *error = QStringLiteral("no answer from the server within %1 s").arg(waited);
    else if (cut)
        *error = QStringLiteral("%1 (waited %2 s for another program's lock)").arg(Worded(failure)).arg(waited);
    else
        *error = m_location.redacted(Worded(failure)); // one line on stderr
    return false;
}

void RecordsStore::interrupt()
{
    m_interrupted = true;
    // Cutting the server's connection ends the driver's wait for its answer
    // at once; the connection is of no use afterwards and is opened anew.
    // An SQLite wait for a lock ends at guarded()'s next look.
    if (isPostgres() && m_native != nullptr)
        ::shutdown(PQsocket(static_cast<PGconn *>(m_native)), SHUT_RDWR);
}

QSqlQuery *RecordsStore::prepared(const QString &sql, QString *error)
{
    auto it = m_queries.find(sql);
    if (it != m_queries.end())
        return &*it;
    QSqlQuery query(m_db);
    if (!guarded([&] { return query.prepare(sql) ? QSqlError() : query.lastError(); }, error))
        return nullptr;
    return &*m_queries.insert(sql, query);
}

bool RecordsStore::exec(QSqlQuery &query, QString *error)
{
    return guarded([&] { return query.exec() ? QSqlError() : query.lastError(); }, error);
}

bool RecordsStore::execReturning(QSqlQuery &query, std::optional<QVariant> *value, QString *error)
{
    // SQLite makes the change at the first step but commits it only when the
    // statement ends, at the step past its last row: until that step has
    // gone well, a number is not surely taken and must not be handed out.
    const bool ok = guarded(
        [&] {
            if (!query.exec())
                return query.lastError();
            *value = query.next() ? std::optional<QVariant>(query.value(0)) : std::nullopt;
            while (query.next()) {
            }
            return query.lastError();
        },
        error);
    query.finish();
    return ok;
}

bool RecordsStore::write(const FlashRecord &record, QString *error)
{
    static const QString kStarted = [] {
        QStringList marks;
        for (qsizetype i = 0; i < FlashRecordColumns().size(); ++i)
            marks << QStringLiteral("?");
        return QStringLiteral("INSERT INTO records (%1) VALUES (%2) ON CONFLICT (id) DO NOTHING")
            .arg(ColumnList(), marks.join(QStringLiteral(", ")));
    }();
    static const QString kCompleted = [] {
        QStringList updates;
        for (const QString &column : FlashRecordColumns()) {
            if (column != QLatin1String("id"))
                updates << QStringLiteral("%1 = excluded.%1").arg(column);
        }
        return QString(kStarted).replace(QStringLiteral("DO NOTHING"),
                                         QStringLiteral("DO UPDATE SET ") + updates.join(QStringLiteral(", ")));
    }();
    QSqlQuery *query = prepared(record.outcome == kOutcomeStarted ? kStarted : kCompleted, error);
    if (!query)
        return false;
    for (const QVariant &value : FlashRecordValues(record))
        query->addBindValue(value);
    const bool ok = exec(*query, error);
    query->finish();
    return ok;
}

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
    QStringList gone;
    while (open->next()) {
        if (RunGone(open->value(1).toLongLong(), open->value(2).toString()))
            gone << open->value(0).toString();
    }
    open->finish();
    QSqlQuery *mark =
        prepared(QStringLiteral("UPDATE records SET outcome = ?, ok = ? WHERE id = ? AND outcome = ?"), error);
    if (!mark)
        return -1;
    for (const QString &id : gone) {
        mark->addBindValue(QString(kOutcomeInterrupted));
        mark->addBindValue(false);
        mark->addBindValue(id);
        mark->addBindValue(QString(kOutcomeStarted));
        if (!exec(*mark, error))
            return -1;
        mark->finish();
    }
    return int(gone.size());
}

bool RecordsStore::select(QSqlQuery &query, const QString &sql, const QVariantList &values, QString *error)
{
    query.setForwardOnly(true);
    if (!guarded([&] { return query.prepare(sql) ? QSqlError() : query.lastError(); }, error))
        return false;
    for (const QVariant &value : values)
        query.addBindValue(value);
    return exec(query, error);
}

std::optional<QList<FlashRecord>> RecordsStore::history(const RecordsFilter &filter, QString *error)
{
    QList<FlashRecord> records;
    if (!hasRecords())
        return records;
    const Where where = WhereOf(filter, m_columns);
    QString sql =
        QStringLiteral("SELECT %1 FROM records%2 ORDER BY started_at DESC, id DESC").arg(selectList(), where.sql);
    if (filter.limit >= 0)
        sql += QStringLiteral(" LIMIT %1").arg(filter.limit);
    QSqlQuery query(m_db);
    if (!select(query, sql, where.values, error))
        return std::nullopt;
    while (query.next()) {
        records << RecordOf(query);
        FlashRecord &r = records.last();
        if (!filter.goneRunsOf.isEmpty() && r.outcome == kOutcomeStarted && r.station == filter.goneRunsOf
            && RunGone(r.pid, r.bootId)) {
            r.outcome = kOutcomeInterrupted;
            r.ok = false;
        }
    }
    return records;
}

std::optional<QString> RecordsStore::dayExpression(const QString &whereSql, const QVariantList &values, DayClock clock,
                                                   QString *error)
{
    const QString utc = QStringLiteral("substr(started_at, 1, 10)");
    if (clock == DayClock::Utc)
        return utc;
    QSqlQuery span(m_db);
    if (!select(span, QStringLiteral("SELECT MIN(started_at), MAX(started_at) FROM records") + whereSql, values, error))
        return std::nullopt;
    if (!span.next() || span.value(0).isNull())
        return utc; // no records: no days
    const QDate first = QDate::fromString(RecordDay(RecordTimeFromText(span.value(0).toString()), clock), Qt::ISODate);
    const QDate last = QDate::fromString(RecordDay(RecordTimeFromText(span.value(1).toString()), clock), Qt::ISODate);
    span.finish();
    // Days and boundaries are of the tool's own making (digits and
    // punctuation), so they are written into the statement: placeholders in
    // the select list would leave PostgreSQL guessing their types.
    // Halved at each step, so that a record's day is a few comparisons, not
    // one a day of the span.
    const std::function<QString(QDate, QDate)> among = [&](QDate from, QDate to) {
        if (from == to)
            return QStringLiteral("'%1'").arg(from.toString(Qt::ISODate));
        const QDate middle = from.addDays(from.daysTo(to) / 2);
        return QStringLiteral("CASE WHEN started_at < '%1' THEN %2 ELSE %3 END")
            .arg(RecordTimeText(DayStart(middle.addDays(1), clock)), among(from, middle), among(middle.addDays(1), to));
    };
    return among(first, last);
}

std::optional<QList<SummaryRow>> RecordsStore::summary(const RecordsFilter &filter, QString *error,
                                                       const SummaryShape &shape)
{
    QList<SummaryRow> rows;
    if (!hasRecords())
        return rows;
    const Where where = WhereOf(filter, m_columns);
    const QList<const SummaryField *> shown = SummaryFieldsOf(shape.by);
    QList<const SummaryField *> fields; // what the rows are grouped by
    std::copy_if(shown.begin(), shown.end(), std::back_inserter(fields),
                 [](const SummaryField *f) { return f->grouped; });
    QString day;
    if (std::any_of(fields.begin(), fields.end(), [](const SummaryField *f) { return !f->column; })) {
        const auto expression = dayExpression(where.sql, where.values, shape.clock, error);
        if (!expression)
            return std::nullopt;
        day = *expression;
    }
    SummaryKeys keys = KeysOf(fields, m_columns, day);
    QString board = BoardKey(m_columns);
    if (isPostgres()) {
        for (qsizetype i = 0; i < keys.sql.size(); ++i) {
            if (!fields[i]->column || IsTextColumn(fields[i]->column))
                keys.sql[i] = Bytewise(keys.sql[i]);
        }
        board = Bytewise(board);
    }
    QStringList named;
    QStringList outer;
    for (qsizetype i = 0; i < keys.sql.size(); ++i) {
        named << QStringLiteral("%1 AS k%2").arg(keys.sql[i]).arg(i);
        outer << QStringLiteral("k%1").arg(i);
    }
    const QString flashed(OutcomeWord(UpdateOutcome::Flashed));
    // An image is its bytes at its address, shown by the path it was flashed
    // from last and that record's CRC (the same bytes from a .bin and a .hex
    // are one image): the greatest of start, CRC and path, the start's fixed
    // width deciding, found in the same pass as the boards, since a second
    // pass over a million records costs as much again.
    const bool latestPath = fields.size() != shown.size();
    const QString latest = latestPath ? QStringLiteral(
                               ", MAX(started_at || '|' || CAST(image_crc AS TEXT) || '|' ||"
                               " image_path) AS latest")
                                      : QString();
    // Boards are counted in the database, attempts grouped by board first:
    // a line's records never travel to the tool. A board passed first time
    // when its earliest flashed attempt is its earliest attempt.
    const QString sql = QStringLiteral(
                            "SELECT %1, COUNT(*), SUM(passed), SUM(first_pass), SUM(attempts)%7"
                            " FROM (SELECT %2, COUNT(*) AS attempts,"
                            " MAX(CASE WHEN outcome = ? THEN 1 ELSE 0 END) AS passed,"
                            " CASE WHEN MIN(CASE WHEN outcome = ? THEN started_at END) = MIN(started_at)"
                            " THEN 1 ELSE 0 END AS first_pass%8 FROM records%3 GROUP BY %4, %5) AS boards"
                            " GROUP BY %4 ORDER BY %6")
                            .arg(outer.join(QStringLiteral(", ")), named.join(QStringLiteral(", ")), where.sql,
                                 keys.groupBy, board, keys.order.join(QStringLiteral(", ")),
                                 latestPath ? QStringLiteral(", MAX(latest)") : QString(), latest);
    QSqlQuery query(m_db);
    if (!select(query, sql, QVariantList{flashed, flashed} + where.values, error))
        return std::nullopt;
    SummaryIndex index(rows, fields);
    const int n = int(fields.size());
    while (query.next()) {
        SummaryRow row;
        for (int i = 0; i < n; ++i)
            fields[i]->set(row, query.value(i));
        row.boards = query.value(n).toLongLong();
        row.passed = query.value(n + 1).toLongLong();
        row.firstPass = query.value(n + 2).toLongLong();
        row.attempts = query.value(n + 3).toLongLong();
        if (latestPath) {
            const QString last = query.value(n + 4).toString();
            row.imageCrc = quint16(last.section(u'|', 1, 1).toUInt());
            row.imagePath = last.section(u'|', 2);
        }
        index.add(row);
    }
    query.finish();
    const SummaryQuery asked{
        .where = where, .keyList = keys.sql.join(QStringLiteral(", ")), .groupBy = keys.groupBy, .n = n};
    const Select selected = [this, error](QSqlQuery &q, const QString &text, const QVariantList &values) {
        return select(q, text, values, error);
    };
    if (!AddFailedOutcomes(m_db, selected, asked, flashed, index))
        return std::nullopt;
    if (!filter.goneRunsOf.isEmpty() && !AddGoneRuns(m_db, selected, asked, filter.goneRunsOf, m_columns, index))
        return std::nullopt;
    SortForAPerson(rows, shown);
    return rows;
}

std::optional<QList<AttemptFacts>> RecordsStore::attemptFacts(const RecordsFilter &filter, QString *error)
{
    QList<AttemptFacts> facts;
    if (!hasRecords())
        return facts;
    const auto column = [this](const QString &name) {
        return m_columns.contains(name) ? name : QStringLiteral("NULL");
    };
    const Where where = WhereOf(filter, m_columns);
    QSqlQuery query(m_db);
    if (!select(query,
                QStringLiteral("SELECT station, slot, %1, started_at, attempt, outcome, seconds, %2, image_sha256,"
                               " image_path, %3, %4 FROM records%5 ORDER BY started_at, id")
                    .arg(column(QStringLiteral("slot_label")), column(QStringLiteral("detail")),
                         column(QStringLiteral("pid")), column(QStringLiteral("boot_id")), where.sql),
                where.values, error))
        return std::nullopt;
    while (query.next()) {
        AttemptFacts f;
        f.station = query.value(0).toString();
        f.slot = query.value(1).toString();
        f.slotLabel = query.value(2).toString();
        f.started = RecordTimeFromText(query.value(3).toString());
        f.attempt = query.value(4).toInt();
        f.outcome = query.value(5).toString();
        f.seconds = query.value(6).toDouble();
        f.detail = query.value(7).toString();
        f.imageSha256 = query.value(8).toString();
        f.imagePath = query.value(9).toString();
        if (!filter.goneRunsOf.isEmpty() && f.outcome == kOutcomeStarted && f.station == filter.goneRunsOf
            && RunGone(query.value(10).toLongLong(), query.value(11).toString()))
            f.outcome = QString(kOutcomeInterrupted);
        facts << f;
    }
    return facts;
}

std::optional<QHash<QString, SlotDayCount>> RecordsStore::todayBySlot(const QString &station, QDate day, QString *error)
{
    QHash<QString, SlotDayCount> counts;
    if (!hasRecords())
        return counts;
    RecordsFilter filter;
    const DaySpan span = LocalDaySpan(day);
    filter.since = span.start;
    filter.until = span.end;
    filter.stations = {station};
    const Where where = WhereOf(filter, m_columns);
    const QString sql = QStringLiteral(
                            "SELECT slot, SUM(passed), SUM(CASE WHEN passed = 0 AND ended = 1 THEN 1 ELSE 0 END)"
                            " FROM (SELECT slot, MAX(CASE WHEN outcome = ? THEN 1 ELSE 0 END) AS passed,"
                            " MAX(CASE WHEN outcome <> ? THEN 1 ELSE 0 END) AS ended FROM records%1 GROUP BY slot, %2)"
                            " AS boards GROUP BY slot")
                            .arg(where.sql, BoardKey(m_columns));
    QSqlQuery query(m_db);
    if (!select(query, sql,
                QVariantList{QString(OutcomeWord(UpdateOutcome::Flashed)), QString(kOutcomeStarted)} + where.values,
                error))
        return std::nullopt;
    while (query.next())
        counts.insert(query.value(0).toString(),
                      SlotDayCount{.passed = query.value(1).toLongLong(), .failed = query.value(2).toLongLong()});
    return counts;
}

std::optional<SummaryRow> RecordsStore::stationDay(const QString &station, QDate day, const QString &imageSha256,
                                                   QString *error)
{
    RecordsFilter filter;
    const DaySpan span = LocalDaySpan(day);
    filter.since = span.start;
    filter.until = span.end;
    filter.stations = {station};
    filter.imageSha256 = imageSha256;
    const auto rows = summary(filter, error);
    if (!rows)
        return std::nullopt;
    // The summary's rows are UTC days; a local day may span two.
    SummaryRow total;
    total.day = day.toString(Qt::ISODate);
    total.imageSha256 = imageSha256;
    for (const SummaryRow &row : *rows) {
        total.boards += row.boards;
        total.passed += row.passed;
        total.firstPass += row.firstPass;
        total.attempts += row.attempts;
        for (auto it = row.outcomes.cbegin(); it != row.outcomes.cend(); ++it)
            total.outcomes[it.key()] += it.value();
    }
    return total;
}

std::optional<QList<FlashRecord>> RecordsStore::all(QString *error)
{
    auto records = history({}, error);
    if (records)
        std::reverse(records->begin(), records->end());
    return records;
}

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

PoolMade RecordsStore::makeNumberPool(const QString &pool, quint64 first, QString *error)
{
    if (pool.isEmpty()) {
        *error = QStringLiteral("a number pool needs a name");
        return PoolMade::Failed;
    }
    if (first > kLargestStored) {
        *error = QStringLiteral("number pool %1 cannot start at %2: pool numbers end at %3")
                     .arg(pool)
                     .arg(first)
                     .arg(kLargestStored);
        return PoolMade::Failed;
    }
    // RETURNING tells a made pool from one that was there in the same
    // statement, where counting changed rows would depend on the driver.
    QSqlQuery *query = prepared(QStringLiteral("INSERT INTO number_pools (name, next_number, created_at)"
                                               " VALUES (?, ?, ?) ON CONFLICT (name) DO NOTHING RETURNING name"),
                                error);
    if (!query)
        return PoolMade::Failed;
    query->addBindValue(pool);
    query->addBindValue(qint64(first));
    query->addBindValue(RecordTimeText(QDateTime::currentDateTimeUtc()));
    std::optional<QVariant> name;
    if (!execReturning(*query, &name, error))
        return PoolMade::Failed;
    return name ? PoolMade::Made : PoolMade::Exists;
}

bool RecordsStore::ensureNumberPool(const QString &pool, QString *error)
{
    return makeNumberPool(pool, 1, error) != PoolMade::Failed;
}

std::optional<quint64> RecordsStore::nextNumber(const QString &pool, QString *error)
{
    QSqlQuery *query = prepared(QStringLiteral("SELECT next_number FROM number_pools WHERE name = ?"), error);
    if (!query)
        return std::nullopt;
    query->addBindValue(pool);
    if (!exec(*query, error))
        return std::nullopt;
    std::optional<quint64> next;
    if (query->next())
        next = quint64(query->value(0).toLongLong());
    query->finish();
    if (!next)
        error->clear();
    return next;
}

TakenNumber RecordsStore::takeNumber(const QString &pool, quint64 max, QString *error)
{
    // One statement reads the number and moves the pool on: PostgreSQL holds
    // the row's lock to the commit and checks the condition again on the row
    // as the taker before it left it; SQLite writes one at a time. Taking the
    // pool's last storable number would move it past BIGINT (PostgreSQL
    // refuses, SQLite would turn it into a float), hence the limit.
    const qint64 limit = qint64(std::min(max, kLargestStored - 1));
    QSqlQuery *query = prepared(QStringLiteral("UPDATE number_pools SET next_number = next_number + 1"
                                               " WHERE name = ? AND next_number <= ? RETURNING next_number - 1"),
                                error);
    if (!query)
        return {};
    // On a server the statement waits for the row's lock inside a transaction
    // only this connection's COMMIT ends: a take cut while it waits (a stop)
    // is rolled back once the server finds the connection gone, where a
    // statement of its own would still take its number when the lock came
    // free, a number nobody got. SQLite runs nothing while it waits.
    const bool postgres = isPostgres();
    const auto run = [this, error](const std::function<bool()> &call) {
        return guarded([&] { return call() ? QSqlError() : m_db.lastError(); }, error);
    };
    if (postgres && !run([this] { return m_db.transaction(); }))
        return {};
    query->addBindValue(pool);
    query->addBindValue(limit);
    std::optional<QVariant> number;
    if (!execReturning(*query, &number, error) || (postgres && !run([this] { return m_db.commit(); }))) {
        if (postgres && !m_interrupted) {
            QString ignored;
            guarded([this] { return m_db.rollback() ? QSqlError() : m_db.lastError(); }, &ignored);
        }
        return {};
    }
    if (number)
        return {.kind = TakenNumber::Kind::Taken, .number = quint64(number->toLongLong())};
    const std::optional<quint64> next = nextNumber(pool, error);
    if (!next && !error->isEmpty())
        return {};
    return {.kind = next ? TakenNumber::Kind::UsedUp : TakenNumber::Kind::NoPool, .number = 0};
}

} // namespace quillmar
