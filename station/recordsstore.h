#pragma once

#include "flashrecord.h"
#include "recordslocation.h"
#include "recordsquery.h"
#include "recordsschema.h"

#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <optional>

namespace quillmar {

// One connection to a records database, SQLite or PostgreSQL, used from one
// thread (Qt SQL connections belong to the thread that opens them). Every
// write is one statement, so its own transaction; values are always bound.
class RecordsStore
{
public:
    RecordsStore();
    ~RecordsStore();
    RecordsStore(const RecordsStore &) = delete;
    RecordsStore &operator=(const RecordsStore &) = delete;

    // Connects (an SQLite file and its folder are made if missing; WAL,
    // synchronous FULL) and brings the schema to `schemaVersion`. Errors are
    // worded without the password.
    bool open(const RecordsLocation &location, QString *error, int schemaVersion = kRecordsSchemaVersion);
    void close();
    bool isOpen() const { return m_db.isOpen(); }
    bool isPostgres() const { return m_location.kind == RecordsLocation::Kind::Postgres; }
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

    // Newest first.
    std::optional<QList<FlashRecord>> history(const RecordsFilter &filter, QString *error);
    // Newest day first, then image path and CRC.
    std::optional<QList<SummaryRow>> summary(const RecordsFilter &filter, QString *error);

    // For the spool: every record, oldest first, and the removal of one once
    // sent, unless another writer has changed it since it was read.
    std::optional<QList<FlashRecord>> all(QString *error);
    bool removeSent(const FlashRecord &record, QString *error);

    int schemaVersion() { return RecordsSchemaVersion(m_db); }
    QSqlDatabase &database() { return m_db; }

private:
    QSqlQuery *prepared(const QString &sql, QString *error);
    bool exec(QSqlQuery &query, QString *error) const;

    QString m_name;
    RecordsLocation m_location;
    QSqlDatabase m_db;
    QHash<QString, QSqlQuery> m_queries; // prepared once per connection
};

} // namespace quillmar
