#pragma once

#include "flashrecord.h"
#include "recordslocation.h"
#include "recordsquery.h"
#include "recordsschema.h"
#include "statementwatch.h"

#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace quillmar {

// Whether makeNumberPool() made the pool; one already there is left as it is.
enum class PoolMade { Made, Exists, Failed };

// What takeNumber() got: the number, or why there is none. UsedUp: the pool
// is there, but its next number is past the largest the caller can use.
struct TakenNumber
{
    enum class Kind { Taken, NoPool, UsedUp, Failed } kind = Kind::Failed;
    quint64 number = 0;
};

// One connection to a records database, SQLite or PostgreSQL, used from one
// thread (Qt SQL connections belong to the thread that opens them). Every
// write is one statement, so its own transaction; values are always bound.
//
// No call waits without end: a locked SQLite file is waited for up to
// kBusyTimeout; a server gets kConnectTimeout to connect, and every statement
// a server time-out (statement_timeout, lock_timeout) and, should the server
// not even enforce that (a stopped backend), a limit of its own past which the
// connection is cut and the statement fails.
class RecordsStore
{
public:
    static constexpr std::chrono::milliseconds kBusyTimeout{5000};
    static constexpr std::chrono::seconds kConnectTimeout{3};
    static constexpr std::chrono::milliseconds kStatementTimeout{5000}; // the server's
    static constexpr std::chrono::milliseconds kLockTimeout{3000};      // the server's
    static constexpr std::chrono::milliseconds kAnswerLimit{7000};      // ours, past the server's

    RecordsStore();
    ~RecordsStore();
    RecordsStore(const RecordsStore &) = delete;
    RecordsStore &operator=(const RecordsStore &) = delete;

    // Connects (an SQLite file and its folder are made if missing; WAL,
    // synchronous FULL) and brings the schema to `schemaVersion`. Errors are
    // worded without the password.
    bool open(const RecordsLocation &location, QString *error, int schemaVersion = kRecordsSchemaVersion);
    // For reading only: an SQLite file is opened read-only, and nothing is
    // made, switched or migrated, so reading never changes the file (nor a
    // foreign one given by mistake). A store without the table has no
    // records (hasRecords()).
    bool openForReading(const RecordsLocation &location, QString *error);
    void close();
    bool isOpen() const { return m_db.isOpen(); }
    bool hasRecords() const { return !m_columns.isEmpty(); }

    // From any thread: the call under way may wait at most `limit` more, and
    // every later one at most `limit`.
    void shorten(std::chrono::milliseconds limit) { m_watch.shorten(limit); }
    const RecordsLocation &location() const { return m_location; }

    // A started record is inserted, and left alone should it be there already
    // (a spool sent twice); any other is inserted or replaces the one with its
    // id. Either way a record written twice is there once.
    bool write(const FlashRecord &record, QString *error);

    // Marks "interrupted" the started records of `station` whose run is gone:
    // written in another boot, or by a process that no longer exists (records
    // without a pid, from a tool before the second schema version, count as
    // gone). Another station's records are never touched: only their own
    // host can tell. Returns how many, or -1.
    int markInterrupted(const QString &station, QString *error);

    // Newest first. No table: none.
    std::optional<QList<FlashRecord>> history(const RecordsFilter &filter, QString *error);
    // Grouped as `shape` says, newest day first, the other keys in their
    // order; boards counted as SummaryRow says.
    std::optional<QList<SummaryRow>> summary(const RecordsFilter &filter, QString *error,
                                             const SummaryShape &shape = {});
    // Every attempt the filter takes, oldest first, without logs; this
    // host's started records whose run is gone read as interrupted
    // (filter.goneRunsOf), as history shows them.
    std::optional<QList<AttemptFacts>> attemptFacts(const RecordsFilter &filter, QString *error);
    // One station's boards of one local day, per slot as its records name
    // it: what a station's tiles count. One query.
    std::optional<QHash<QString, SlotDayCount>> todayBySlot(const QString &station, QDate day, QString *error);
    // One station's boards of one image on one local day, all its slots
    // together: its status line. A day without any is a row of zeros. The
    // image is its bytes, as the summary counts it: a .bin and a .hex of the
    // same bytes are one image.
    std::optional<SummaryRow> stationDay(const QString &station, QDate day, const QString &imageSha256, QString *error);

    // For the spool: every record, oldest first, and the removal of one once
    // sent, unless another writer has changed it since it was read.
    std::optional<QList<FlashRecord>> all(QString *error);
    bool removeSent(const FlashRecord &record, QString *error);

    // Number pools (table number_pools): each gives its numbers once, in
    // order, to every station that shares the database. Opened for writing
    // (open()) only. A pool's numbers are stored as BIGINT: none above
    // INT64_MAX, and its last, INT64_MAX itself, is never given, since the
    // pool's next number would be past it.
    //
    // A new pool whose first number is `first`; Exists (and nothing changed)
    // when one of that name is there already.
    PoolMade makeNumberPool(const QString &pool, quint64 first, QString *error);
    // The pool, made to start at 1 when it is missing; false on error.
    bool ensureNumberPool(const QString &pool, QString *error);
    // The number the pool gives next; nullopt with an empty error when there
    // is no such pool.
    std::optional<quint64> nextNumber(const QString &pool, QString *error);
    // The pool's next number, read and moved on in one statement, so that no
    // two takers anywhere (threads, processes, stations on one server) ever
    // get the same one and none is skipped. A pool whose next number is past
    // `max` (the largest the caller's encoding holds) gives none and stays as
    // it is: UsedUp. A take cut short (shorten(), a stop) while it waits for
    // another taker or for the file takes nothing; a number is lost, never
    // given twice, only when the connection dies during the commit itself.
    TakenNumber takeNumber(const QString &pool, quint64 max, QString *error);

    int schemaVersion() { return RecordsSchemaVersion(m_db); }
    QSqlDatabase &database() { return m_db; }

private:
    enum class Mode { Write, Read, ReadAsItLies };
    bool isPostgres() const { return m_location.kind == RecordsLocation::Kind::Postgres; }
    bool connect(const RecordsLocation &location, Mode mode, QString *error);
    void readColumns();
    // Whether the table is there (or, without error, is not); `refusal` is
    // the driver's word when neither can be told.
    bool probeTable(QSqlError *refusal, QString *error);
    QSqlQuery *prepared(const QString &sql, QString *error);
    bool exec(QSqlQuery &query, QString *error);
    // A statement whose RETURNING gives at most one row, run to its end:
    // `value` is that row's first column, nullopt when there is no row.
    bool execReturning(QSqlQuery &query, std::optional<QVariant> *value, QString *error);
    bool select(QSqlQuery &query, const QString &sql, const QVariantList &values, QString *error);
    // One call that may block, under the watch; an SQLite file locked by
    // another program is tried again until the watch's limit.
    // `limit`: a wait longer than a statement's (a migration).
    bool guarded(const std::function<QSqlError()> &call, QString *error, std::chrono::milliseconds limit = {});
    void interrupt(); // the watch's thread, under its lock
    QString selectList() const;
    // The SQL of a record's day on `clock`: the stored UTC time's date, or
    // for local days a choice among the day boundaries the filtered records
    // span (the database knows nothing of this machine's time zone).
    std::optional<QString> dayExpression(const QString &whereSql, const QVariantList &values, DayClock clock,
                                         QString *error);

    QString m_name;
    RecordsLocation m_location;
    QSqlDatabase m_db;
    QHash<QString, QSqlQuery> m_queries; // prepared once per connection
    QStringList m_columns;               // the table's columns; empty when there is no table
    void *m_native = nullptr;            // the driver's connection handle, for interrupt()
    std::atomic<bool> m_interrupted{false};
    StatementWatch m_watch{[this] { interrupt(); }};
};

} // namespace quillmar
