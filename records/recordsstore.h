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

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace quillmar {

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
    // Newest day first, then image path and CRC; boards counted as
    // SummaryRow says.
    std::optional<QList<SummaryRow>> summary(const RecordsFilter &filter, QString *error);
    // Today's (UTC) boards of one image, all stations' together: for a
    // station's status line. A day without any is a row of zeros.
    std::optional<SummaryRow> today(const QString &imagePath, quint16 imageCrc, QString *error);

    // For the spool: every record, oldest first, and the removal of one once
    // sent, unless another writer has changed it since it was read.
    std::optional<QList<FlashRecord>> all(QString *error);
    bool removeSent(const FlashRecord &record, QString *error);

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
    bool select(QSqlQuery &query, const QString &sql, const QVariantList &values, QString *error);
    // One call that may block, under the watch; an SQLite file locked by
    // another program is tried again until the watch's limit.
    bool guarded(const std::function<QSqlError()> &call, QString *error);
    void interrupt(); // the watch's thread, under its lock
    QString selectList() const;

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
